// A responder for tests: keeps the one answer of a call (and the thread it
// came from) and lets the test wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/invoke.hpp"

namespace shell::testing {

class RecordingResponder : public Responder {
public:
    void respond(InvokeReply reply) override {
        std::lock_guard lock(mutex_);
        ++answers_;
        if (!reply_) {
            reply_ = std::move(reply);
            thread_ = std::this_thread::get_id();
        }
        cv_.notify_all();
    }

    // The answer, once it came (waits up to `limit`).
    std::optional<InvokeReply> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return reply_.has_value(); });
        return reply_;
    }
    int answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    std::thread::id thread() const {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<InvokeReply> reply_;
    std::thread::id thread_;
    int answers_ = 0;
};

}  // namespace shell::testing

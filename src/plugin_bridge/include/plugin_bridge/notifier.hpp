// The wake-up signal of one plugin session's long polls. A wake-up resumes
// the poll that has waited longest; when no poll waits it is kept (at most
// one) and the next poll to wait resumes at once, so a text pushed between
// a poll's look at its queue and the start of its wait is not missed.
//
// Thread-safe. Create with std::make_shared (waits keep it alive).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/runtime.hpp"

namespace quill::plugin_bridge {

class Notifier : public std::enable_shared_from_this<Notifier> {
public:
    void notify_one();

    // Calls `fn` once on the runtime (never inline): with true when a
    // wake-up reached this wait, with false when `deadline` passed first.
    void wait_until(std::chrono::steady_clock::time_point deadline, std::function<void(bool woken)> fn);

    // Number of waits in progress (for tests and the sessions list).
    std::size_t waiting() const;

private:
    struct Waiter {
        std::uint64_t id;
        std::function<void(bool)> fn;
        TimerHandle timer;
    };

    mutable std::mutex mutex_;
    bool permit_ = false;         // guarded by mutex_
    std::list<Waiter> waiters_;   // guarded by mutex_; oldest first
    std::uint64_t next_id_ = 0;   // guarded by mutex_
};

}  // namespace quill::plugin_bridge

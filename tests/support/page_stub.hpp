// A page for the local-server tests: an application handle whose events go
// to a recorder and, for the request events, to a responder the test sets
// (usually one that answers through the page's own reply command).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "headless_app.hpp"

namespace quill::testing {

class StubPageEvents : public shell::Events {
public:
    // Runs for every delivered event, on the emitting thread.
    using Responder = std::function<void(std::string_view event, const shell::Json& payload)>;

    void set_responder(Responder r) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(r);
    }

    bool emit_all(std::string_view event, const shell::Json& payload) override {
        if (!recorder_.emit_all(event, payload)) return false;
        Responder r;
        {
            std::lock_guard lock(mutex_);
            r = responder_;
        }
        if (r) r(event, payload);
        return true;
    }
    bool emit_to(std::string_view label, std::string_view event, const shell::Json& payload) override {
        return recorder_.emit_to(label, event, payload);
    }

    shell::testing::RecordingEvents& recorder() { return recorder_; }

    // Events named `event` recorded so far.
    std::vector<shell::testing::EmittedEvent> named(std::string_view event) const {
        std::vector<shell::testing::EmittedEvent> out;
        for (auto& e : recorder_.snapshot())
            if (e.event == event) out.push_back(e);
        return out;
    }

private:
    shell::testing::RecordingEvents recorder_;
    std::mutex mutex_;
    Responder responder_;  // guarded by mutex_
};

class StubPageApp : public shell::testing::HeadlessApp {
public:
    using HeadlessApp::HeadlessApp;
    shell::Events& events() override { return events_; }
    StubPageEvents& stub() { return events_; }

    // Main-thread work runs at once, as in the headless double, until
    // hold_main_thread(); from then on it waits for run_main_turn(), which
    // runs what is queued, as one turn of the application's main loop does.
    void run_on_main_thread(std::function<void()> task) override {
        {
            std::lock_guard lock(main_mutex_);
            if (holding_) {
                main_queue_.push_back(std::move(task));
                return;
            }
        }
        task();
    }
    void hold_main_thread() {
        std::lock_guard lock(main_mutex_);
        holding_ = true;
    }
    // The number of tasks the turn ran.
    std::size_t run_main_turn() {
        std::vector<std::function<void()>> turn;
        {
            std::lock_guard lock(main_mutex_);
            turn.swap(main_queue_);
        }
        for (auto& task : turn) task();
        return turn.size();
    }

private:
    StubPageEvents events_;
    std::mutex main_mutex_;
    bool holding_ = false;                               // guarded by main_mutex_
    std::vector<std::function<void()>> main_queue_;      // guarded by main_mutex_
};

// A fresh page with its folders under a new temporary folder. The server's
// background tasks may outlive a test by one timer period, so the app (and
// the states it holds) is kept for the life of the test process, as the
// real application keeps them until it exits.
// Their folders go when the process ends, so runs do not pile up test data
// (some tests write bodies of tens of megabytes) in the temporary folder.
inline StubPageApp& leaked_stub_app(const std::string& tag) {
    struct Roots {
        std::mutex mutex;
        std::vector<std::filesystem::path> paths;
        ~Roots() {
            std::error_code ec;
            for (const auto& p : paths) std::filesystem::remove_all(p, ec);
        }
    };
    static Roots roots;
    static std::atomic<unsigned> n{0};
    const auto root = std::filesystem::temp_directory_path() /
                      ("quill-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    {
        std::lock_guard lock(roots.mutex);
        roots.paths.push_back(root);
    }
    return *new StubPageApp(root);
}

}  // namespace quill::testing

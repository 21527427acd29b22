// The streaming scheme's parked requests: web-view requests of the
// `quillstream` scheme that wait for the page's `stream_reply`.
//
// Each parked request has a fresh id (0, 1, 2, ... per run) and a deadline;
// one expiry thread answers 504 to every request still parked at its
// deadline. Whoever takes a responder out of the table answers it, so each
// request is answered once: by the page, by the expiry, or by the handler
// when its event could not be sent.
//
// Registered once at start and handed to every command that names it.
// Thread-safe. A poisoned table is a fatal fault. The destructor stops the
// expiry thread; responders still parked are dropped unanswered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/poison_mutex.hpp"
#include "stream_protocol/stream_request.hpp"

namespace quill::stream_protocol {

struct StreamOptions {
    // The only origin that may read the scheme's answers
    // ("access-control-allow-origin"): the application's own pages.
    std::string allowed_origin;
    // How long a request waits for the page before it is answered 504.
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

class StreamState {
public:
    explicit StreamState(StreamOptions options);
    ~StreamState();
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    const std::string& allowed_origin() const { return options_.allowed_origin; }

    // Parks `responder` under a fresh id with a deadline of now + timeout and
    // returns the id.
    std::uint64_t park(StreamResponderPtr responder);

    // Takes out the responder parked under `id`; nullptr when none is (never
    // issued, already answered or expired).
    StreamResponderPtr take(std::uint64_t id);

    // Takes out the responder under `id` and answers it with `response`
    // while the table is locked; false when none was parked.
    bool answer(std::uint64_t id, StreamResponse response);

    std::size_t parked_count();

private:
    void expire_loop();

    // constant after construction
    const StreamOptions options_;

    std::atomic<std::uint64_t> next_id_{0};
    PoisonMutex<std::unordered_map<std::uint64_t, StreamResponderPtr>> pending_;

    struct Deadline {
        std::chrono::steady_clock::time_point at;
        std::uint64_t id;
    };
    std::mutex timer_mutex_;
    std::condition_variable timer_cv_;
    std::deque<Deadline> deadlines_;  // guarded by timer_mutex_, ascending
    bool stopping_ = false;           // guarded by timer_mutex_
    std::thread expirer_;             // started with the first park
};

}  // namespace quill::stream_protocol

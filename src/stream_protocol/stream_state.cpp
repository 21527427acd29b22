/*
 * Keeps parked responders in a table by id and their deadlines in a queue, each under its own
 * lock, with one thread working through the queue. Taking or answering a request leaves its
 * deadline queued; when that falls due, the lookup finds nothing and no second answer is sent. The
 * two locks are not held together.
 */
#include "stream_protocol/stream_state.hpp"

#include <vector>

#include "core/threads.hpp"
#include "stream_protocol/stream_response.hpp"

namespace quill::stream_protocol {

StreamState::StreamState(StreamOptions options) : options_(std::move(options)) {}

StreamState::~StreamState() {
    {
        std::lock_guard lock(timer_mutex_);
        stopping_ = true;
    }
    timer_cv_.notify_all();
    // Joined without the timer lock, which the thread needs to see stopping_ and leave.
    if (expirer_.joinable()) expirer_.join();
}

std::uint64_t StreamState::park(StreamResponderPtr responder) {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    {
        // Goes in before the deadline is queued; otherwise the expiry could use up the deadline
        // before the responder is there, and no 504 would follow.
        auto table = pending_.lock_or_panic("stream table");
        table->emplace(id, std::move(responder));
    }
    {
        std::lock_guard lock(timer_mutex_);
        // The clock is read under the lock and the timeout is constant, so appending keeps the
        // queue ascending.
        deadlines_.push_back({std::chrono::steady_clock::now() + options_.timeout, id});
        if (!expirer_.joinable()) expirer_ = spawn_named("quillstream-exp", [this] { expire_loop(); });
    }
    timer_cv_.notify_one();
    return id;
}

StreamResponderPtr StreamState::take(std::uint64_t id) {
    auto table = pending_.lock_or_panic("stream table");
    auto it = table->find(id);
    if (it == table->end()) return nullptr;
    auto responder = std::move(it->second);
    table->erase(it);
    return responder;
}

bool StreamState::answer(std::uint64_t id, StreamResponse response) {
    auto table = pending_.lock_or_panic("stream table");
    auto it = table->find(id);
    if (it == table->end()) return false;
    auto responder = std::move(it->second);
    table->erase(it);
    responder->respond(std::move(response));
    return true;
}

std::size_t StreamState::parked_count() { return pending_.lock_or_panic("stream table")->size(); }

void StreamState::expire_loop() {
    std::unique_lock lock(timer_mutex_);
    while (!stopping_) {
        if (deadlines_.empty()) {
            timer_cv_.wait(lock);
            continue;
        }
        const auto at = deadlines_.front().at;
        if (std::chrono::steady_clock::now() < at) {
            timer_cv_.wait_until(lock, at);
            continue;
        }
        std::vector<std::uint64_t> due;
        const auto now = std::chrono::steady_clock::now();
        // With deadlines at 100, 105 and 130 and now at 110, the first two are taken and 130
        // stays.
        while (!deadlines_.empty() && deadlines_.front().at <= now) {
            due.push_back(deadlines_.front().id);
            deadlines_.pop_front();
        }
        // Released so that park can go on while responders run.
        lock.unlock();
        for (auto id : due) answer(id, stream_status_response(504, options_.allowed_origin));
        lock.lock();
    }
}

}  // namespace quill::stream_protocol

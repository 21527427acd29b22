// Sends a body into a PieceQueue from a thread of its own, as the shell
// feeds a page's pieces to the call that reads them: piece by piece in
// order, each as soon as it fits, waiting for the reader's room otherwise.
// Header-only, for tests and benchmarks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/piece_queue.hpp"

namespace quill::testing {

class PieceSender {
public:
    // `piece(index)` makes piece `index`; the sending stops after
    // `stop_after` pieces when that is set (a page that stops midway), or
    // when the queue refuses a piece (its message is then `refusal()`). The
    // sender holds the queue only while it puts a piece.
    PieceSender(const std::shared_ptr<PieceQueue>& queue, std::function<Bytes(std::uint64_t)> piece,
                std::optional<std::uint64_t> stop_after = std::nullopt)
        : state_(std::make_shared<State>()) {
        queue->on_room([state = state_] {
            std::lock_guard lock(state->mutex);
            ++state->rooms;
            state->room.notify_all();
        });
        const std::uint64_t count = std::min(queue->piece_count(), stop_after.value_or(queue->piece_count()));
        thread_ = std::thread([this, weak = std::weak_ptr<PieceQueue>(queue), piece = std::move(piece), count] {
            for (std::uint64_t index = 0; index < count; ++index) {
                Bytes bytes = piece(index);
                while (true) {
                    std::uint64_t seen;
                    {
                        std::lock_guard lock(state_->mutex);
                        seen = state_->rooms;
                    }
                    auto queue = weak.lock();
                    if (!queue) return refuse("the call no longer reads its body");
                    auto fit = queue->fits(index);
                    if (!fit) return refuse(fit.error());
                    if (*fit == PieceQueue::Fit::now) {
                        if (auto put = queue->put(index, std::move(bytes)); !put) return refuse(put.error());
                        break;
                    }
                    queue.reset();
                    std::unique_lock lock(state_->mutex);
                    state_->room.wait(lock, [&] { return state_->rooms != seen; });
                }
            }
        });
    }
    ~PieceSender() { join(); }
    PieceSender(const PieceSender&) = delete;
    PieceSender& operator=(const PieceSender&) = delete;

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Why the queue refused a piece; none when every piece went.
    std::optional<std::string> refusal() {
        join();
        std::lock_guard lock(state_->mutex);
        return state_->refusal;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable room;
        std::uint64_t rooms = 0;  // room notices so far
        std::optional<std::string> refusal;
    };
    void refuse(std::string why) {
        std::lock_guard lock(state_->mutex);
        state_->refusal = std::move(why);
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quill::testing

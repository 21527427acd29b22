/*
 * Hands each wake-up to one waiting callback, or keeps it as a single permit. Wake-up and timeout
 * race for a waiter, and whichever removes it from the list under the mutex runs its callback.
 */
#include "plugin_bridge/notifier.hpp"

namespace quill::plugin_bridge {

void Notifier::notify_one() {
    Waiter w;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            // A flag, not a count: three calls with nobody waiting release just one later wait.
            permit_ = true;
            return;
        }
        w = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // If the timer is already running, its search by id finds nothing, so the callback still runs
    // once.
    w.timer.cancel();
    Runtime::global().spawn([fn = std::move(w.fn)] { fn(true); });
}

void Notifier::wait_until(std::chrono::steady_clock::time_point deadline, std::function<void(bool)> fn) {
    std::lock_guard lock(mutex_);
    if (permit_) {
        permit_ = false;
        Runtime::global().spawn([fn = std::move(fn)] { fn(true); });
        return;
    }
    const std::uint64_t id = next_id_++;
    const auto now = std::chrono::steady_clock::now();
    // Rounding up keeps the timer from firing before the deadline: 0.4 ms left becomes 1 ms.
    const auto delay = deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now)
                                      : std::chrono::milliseconds(0);
    auto& w = waiters_.emplace_back(Waiter{id, std::move(fn), {}});
    w.timer = Runtime::global().run_after(delay, [self = shared_from_this(), id] {
        std::function<void(bool)> timed_out;
        {
            std::lock_guard lock(self->mutex_);
            for (auto it = self->waiters_.begin(); it != self->waiters_.end(); ++it)
                if (it->id == id) {
                    timed_out = std::move(it->fn);
                    self->waiters_.erase(it);
                    break;
                }
        }
        if (timed_out) timed_out(false);
    });
}

std::size_t Notifier::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace quill::plugin_bridge

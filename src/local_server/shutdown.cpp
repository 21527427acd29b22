/*
 * Carries one shutdown signal from a sender to a receiver through shared state. Whichever of fire
 * and on_shutdown comes second runs the callback, on its own thread: fire takes a stored one,
 * on_shutdown calls its own when the signal has already passed.
 */
#include "local_server/shutdown.hpp"

#include <mutex>

namespace quill::local_server {

namespace detail {
struct ShutdownCore {
    std::mutex mutex;
    bool fired = false;              // guarded by mutex
    std::function<void()> callback;  // guarded by mutex
};
}  // namespace detail

void ShutdownSender::fire() {
    auto core = std::exchange(core_, nullptr);
    if (!core) return;
    std::function<void()> cb;
    {
        std::lock_guard lock(core->mutex);
        if (core->fired) return;
        core->fired = true;
        cb = std::move(core->callback);
    }
    // Outside the lock, so a slow callback holds up nobody at the mutex.
    if (cb) cb();
}

void ShutdownReceiver::on_shutdown(std::function<void()> fn) && {
    auto core = std::exchange(core_, nullptr);
    if (!core) return;
    {
        std::lock_guard lock(core->mutex);
        if (!core->fired) {
            core->callback = std::move(fn);
            return;
        }
    }
    fn();
}

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
    auto core = std::make_shared<detail::ShutdownCore>();
    return {ShutdownSender(core), ShutdownReceiver(core)};
}

}  // namespace quill::local_server

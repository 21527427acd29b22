// The signal that ends a running server gracefully. The sender fires it
// either by send() or by being dropped (destroyed or replaced): both mean
// "stop now". The receiver runs its callback once, on the firing thread, or
// at once when the signal already fired.
//
// Thread-safe. Move-only.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace quill::local_server {

namespace detail {
struct ShutdownCore;
}

class ShutdownSender {
public:
    explicit ShutdownSender(std::shared_ptr<detail::ShutdownCore> core) : core_(std::move(core)) {}
    ShutdownSender(ShutdownSender&&) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&& other) noexcept {
        if (this != &other) {
            fire();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~ShutdownSender() { fire(); }

    // Fires the signal; a signal whose receiver is gone is ignored.
    void send() { fire(); }

private:
    void fire();
    std::shared_ptr<detail::ShutdownCore> core_;
};

class ShutdownReceiver {
public:
    explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownCore> core) : core_(std::move(core)) {}
    ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
    ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept = default;

    // Runs `fn` once when the signal fires (at once if it already has).
    void on_shutdown(std::function<void()> fn) &&;

private:
    std::shared_ptr<detail::ShutdownCore> core_;
};

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();

}  // namespace quill::local_server

#include "shell/call_gate.hpp"

namespace shell {

CallGate::Pass CallGate::enter() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return nullptr;
        ++under_way_;
    }
    return std::make_shared<const Ticket>(shared_from_this());
}

void CallGate::leave() {
    std::lock_guard lock(mutex_);
    if (--under_way_ == 0) left_.notify_all();
}

void CallGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool CallGate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t CallGate::under_way() const {
    std::lock_guard lock(mutex_);
    return under_way_;
}

bool CallGate::drain(std::chrono::milliseconds bound, const std::function<bool()>& turn) {
    // A turn that did something is followed at once by another; an idle one
    // by a short sleep, so that a call waiting for the loop is not kept
    // waiting long.
    constexpr std::chrono::milliseconds k_nap{5};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (under_way_ == 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
        if (turn && turn()) continue;
        std::unique_lock lock(mutex_);
        left_.wait_for(lock, k_nap, [&] { return under_way_ == 0; });
    }
}

}  // namespace shell

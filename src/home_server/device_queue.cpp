#include "home_server/device_queue.hpp"

namespace quill::home_server {

void DeviceQueue::push(SharedText text) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        texts_.push_back(std::move(text));
        // Only the first text of an empty queue needs a wake: the reader
        // drains everything before it waits again.
        if (texts_.size() == 1) wake = wake_;
    }
    if (wake) wake();
}

void DeviceQueue::close() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        wake = wake_;
    }
    if (wake) wake();
}

std::optional<SharedText> DeviceQueue::try_pop(bool& closed) {
    std::lock_guard lock(mutex_);
    closed = closed_;
    if (texts_.empty()) return std::nullopt;
    SharedText t = std::move(texts_.front());
    texts_.pop_front();
    return t;
}

bool DeviceQueue::has_texts() {
    std::lock_guard lock(mutex_);
    return !texts_.empty();
}

void DeviceQueue::set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

}  // namespace quill::home_server

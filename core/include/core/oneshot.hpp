// A one-shot channel: one value, sent once, from any thread.
//
// recv() blocks until the value arrives or the sender is dropped unsent;
// recv_for() also gives up after a delay. on_value() instead runs a callback
// with the value (on the sending thread, or at once if it already arrived).
//
// Thread-safe. Sender and receiver may be moved to other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quill {

enum class RecvError { closed, timeout };

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;                  // guarded by mutex
    std::function<void(T)> callback;         // guarded by mutex
    bool sender_gone = false;                // guarded by mutex
    bool receiver_gone = false;              // guarded by mutex
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    ~OneshotSender() { close(); }

    // False when the receiver is gone or a value was already sent.
    bool send(T value) {
        if (!state_) return false;
        auto s = std::exchange(state_, nullptr);
        std::unique_lock lock(s->mutex);
        s->sender_gone = true;
        if (s->receiver_gone) return false;
        if (s->callback) {
            auto cb = std::move(s->callback);
            lock.unlock();
            cb(std::move(value));
            return true;
        }
        s->value = std::move(value);
        lock.unlock();
        s->cv.notify_all();
        return true;
    }

private:
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->cv.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    std::expected<T, RecvError> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
        return take(lock);
    }

    std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mutex);
        if (!state_->cv.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->sender_gone; }))
            return std::unexpected(RecvError::timeout);
        return take(lock);
    }

    // Runs `cb` with the value once it is sent. Consumes the receiver.
    void on_value(std::function<void(T)> cb) && {
        auto s = std::exchange(state_, nullptr);
        std::unique_lock lock(s->mutex);
        if (s->value) {
            T v = std::move(*s->value);
            s->value.reset();
            lock.unlock();
            cb(std::move(v));
            return;
        }
        s->callback = std::move(cb);
    }

private:
    std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
        if (!state_->value) return std::unexpected(RecvError::closed);
        T v = std::move(*state_->value);
        state_->value.reset();
        return v;
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace quill

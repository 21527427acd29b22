// The outgoing queue of one device connection: an unbounded first-in
// first-out queue of shared texts (one buffer per relayed text, whatever the
// number of members it goes to), written by whoever relays and read by the
// connection's send loop. The sending end closes the queue when it is
// dropped; the reader then takes what is left and sees it closed.
//
// Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quill::home_server {

using SharedText = std::shared_ptr<const std::string>;

class DeviceQueue {
public:
    // Queues a text and wakes the reader; ignored once closed.
    void push(SharedText text);
    void close();

    // The next text, or none when the queue is empty (`closed` tells whether
    // it will stay so).
    std::optional<SharedText> try_pop(bool& closed);
    // Whether a text is waiting (another thread may push one right after).
    bool has_texts();

    // Called after every push and at close (from the writer's thread; it must
    // not block). Set by the reader before the queue is shared.
    void set_waker(std::function<void()> wake);

private:
    std::mutex mutex_;
    std::deque<SharedText> texts_;  // guarded by mutex_
    bool closed_ = false;           // guarded by mutex_
    std::function<void()> wake_;    // guarded by mutex_ (copied out to call)
};

// The sending end: closes the queue when destroyed.
class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<DeviceQueue> queue) : queue_(std::move(queue)) {}
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            if (queue_) queue_->close();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    ~QueueSender() {
        if (queue_) queue_->close();
    }
    void push(SharedText text) const { queue_->push(std::move(text)); }

private:
    std::shared_ptr<DeviceQueue> queue_;
};

}  // namespace quill::home_server

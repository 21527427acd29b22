// A monotonic clock behind a seam: the steady clock in the application, a
// hand-moved one in tests that measure what happens at a given moment (an
// answer that comes 0.8 s after a question, to the nanosecond).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quill {

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    // Time since an arbitrary fixed start; never goes back.
    virtual std::chrono::nanoseconds now() const = 0;
};

// std::chrono::steady_clock.
class SteadyClock final : public MonotonicClock {
public:
    std::chrono::nanoseconds now() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
};

inline const MonotonicClock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

// Stands still until advance() moves it.
class ManualClock final : public MonotonicClock {
public:
    std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns_.load()); }
    void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }

private:
    std::atomic<std::int64_t> ns_{0};
};

}  // namespace quill

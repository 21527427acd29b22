// A mutex that owns its data and remembers a holder that unwound.
//
// When a guard is destroyed during stack unwinding (its holder threw or
// panicked), the mutex is marked poisoned: the data may be half-updated.
// lock() then reports "<what> poisoned"; lock_anyway() hands the data out all
// the same for the states that tolerate it; lock_or_panic() treats poison as
// a fatal fault. The poison mark is permanent.
//
// Thread-safe. A Guard must not outlive its PoisonMutex.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "core/panic.hpp"
#include "core/result.hpp"

namespace quill {

template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_lock_(other.exceptions_at_lock_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Blocks; fails with "<what> poisoned" when a holder unwound.
    Result<Guard> lock(std::string_view what) {
        Guard g(this, std::unique_lock(mutex_));
        if (is_poisoned()) return fail(std::string(what) + " poisoned");
        return g;
    }

    // Blocks; hands the data out even when poisoned.
    Guard lock_anyway() { return Guard(this, std::unique_lock(mutex_)); }

    // Blocks; a poisoned mutex is a fatal fault.
    Guard lock_or_panic(std::string_view what,
                        std::source_location where = std::source_location::current()) {
        Guard g(this, std::unique_lock(mutex_));
        if (is_poisoned()) panic(std::string(what) + " poisoned", where);
        return g;
    }

    // Never blocks: none when another thread holds the lock (or it is
    // poisoned and `accept_poison` is false).
    std::optional<Guard> try_lock(bool accept_poison = true) {
        std::unique_lock l(mutex_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        if (!accept_poison && is_poisoned()) return std::nullopt;
        return Guard(this, std::move(l));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace quill

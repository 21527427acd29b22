/*
 * Checks when a mutex counts as poisoned: an exception leaving the holder's scope does it, a
 * normal release does not. Afterwards lock fails and lock_or_panic throws, while lock_anyway still
 * reaches the data.
 */
#include "core/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quill {
namespace {

TEST(PoisonMutex, HolderThatUnwindsPoisons) {
    PoisonMutex<int> m(1);
    {
        auto g = m.lock("pool state");
        ASSERT_TRUE(g);
        **g = 2;
    }
    EXPECT_FALSE(m.is_poisoned());

    std::thread t([&] {
        try {
            // The guard lives inside the try block, so it is destroyed while the exception
            // unwinds.
            auto g = m.lock_anyway();
            *g = 3;
            throw std::runtime_error("fault while holding the lock");
        } catch (...) {
        }
    });
    t.join();
    EXPECT_TRUE(m.is_poisoned());

    auto again = m.lock("pool state");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "pool state poisoned");
    // States that tolerate it still reach the data, as the holder left it.
    EXPECT_EQ(*m.lock_anyway(), 3);
    EXPECT_THROW(m.lock_or_panic("stream table"), PanicException);
}

TEST(PoisonMutex, AGuardMadeDuringAnotherUnwindDoesNotPoison) {
    PoisonMutex<int> m;
    struct LocksInDestructor {
        PoisonMutex<int>& m;
        ~LocksInDestructor() { *m.lock_anyway() += 1; }
    };
    // The destructor takes and releases its guard while the 1 is already unwinding, so an
    // exception in flight does not alone mean the holder failed.
    try {
        LocksInDestructor d{m};
        throw 1;
    } catch (...) {
    }
    EXPECT_FALSE(m.is_poisoned());
    EXPECT_EQ(*m.lock_anyway(), 1);
}

TEST(PoisonMutex, TryLockNeverWaits) {
    PoisonMutex<int> m;
    auto held = m.lock_anyway();
    std::optional<bool> other;
    // Tried from another thread, since a standard mutex leaves trying again on the owning thread
    // undefined.
    std::thread t([&] { other.emplace(m.try_lock().has_value()); });
    t.join();
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace quill

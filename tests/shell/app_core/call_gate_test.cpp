// The gate of the page's calls: passes while open, none once closed, and a
// drain that waits for every pass out (turning the caller's loop) within
// its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/call_gate.hpp"

namespace shell {
namespace {
using namespace std::chrono_literals;

TEST(CallGate, PassesUntilClosedThenNoneAndTheOnesOutStay) {
    auto gate = CallGate::make();
    auto first = gate->enter();
    ASSERT_TRUE(first);
    auto copy = first;  // copies share one call
    EXPECT_EQ(gate->under_way(), 1u);
    auto second = gate->enter();
    EXPECT_EQ(gate->under_way(), 2u);
    gate->close();
    EXPECT_TRUE(gate->closed());
    EXPECT_FALSE(gate->enter());
    EXPECT_EQ(gate->under_way(), 2u);
    first.reset();
    EXPECT_EQ(gate->under_way(), 2u) << "a copy still holds the first call";
    copy.reset();
    second.reset();
    EXPECT_EQ(gate->under_way(), 0u);
    EXPECT_FALSE(gate->enter());
}

TEST(CallGate, APassOutlivesTheGatesOwner) {
    CallGate::Pass pass;
    {
        auto gate = CallGate::make();
        pass = gate->enter();
    }
    pass.reset();  // leaves a gate only the pass kept
}

// What the caller's loop must do for the call to end (a dialog answered on
// the main thread, say) is done by the turns of the drain.
TEST(CallGate, TheDrainTurnsUntilTheLastCallLeaves) {
    auto gate = CallGate::make();
    std::atomic<int> turns{0};
    std::atomic<bool> answered{false};
    auto pass = gate->enter();
    std::thread call([&answered, pass = std::move(pass)]() mutable {
        while (!answered) std::this_thread::sleep_for(1ms);
        pass.reset();
    });
    gate->close();
    const bool drained = gate->drain(20s, [&] {
        if (++turns == 3) answered = true;
        return false;
    });
    call.join();
    EXPECT_TRUE(drained);
    EXPECT_GE(turns.load(), 3);
    EXPECT_EQ(gate->under_way(), 0u);
}

TEST(CallGate, TheDrainGivesUpAtItsBoundWhileACallStaysUnderWay) {
    auto gate = CallGate::make();
    auto pass = gate->enter();
    gate->close();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate->drain(100ms, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(gate->under_way(), 1u);
    pass.reset();
    EXPECT_TRUE(gate->drain(0ms, {}));
}

}  // namespace
}  // namespace shell

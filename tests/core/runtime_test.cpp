/*
 * Exercises the task runtime and the single-use channel its tests wait on. Tasks go to a set
 * number of workers, blocking jobs to a pool that grows, and timers run after a delay. Results
 * come back through a oneshot or a future, with time limits on most of those waits.
 */
#include "core/runtime.hpp"
#include "core/runtime_setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/oneshot.hpp"
#include "core/panic.hpp"

namespace quill {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TasksRunOnSeveralWorkers) {
    Runtime rt(Runtime::Options{.worker_threads = 4});
    std::latch all(4);
    // Each task waits for the others: only four concurrent workers finish.
    for (int i = 0; i < 4; ++i) rt.spawn([&] { all.arrive_and_wait(); });
    auto [tx, rx] = oneshot<int>();
    std::thread waiter([&all, tx = std::move(tx)]() mutable {
        all.wait();
        tx.send(1);
    });
    EXPECT_TRUE(rx.recv_for(10s));
    waiter.join();
}

TEST(Runtime, BlockingPoolGrowsSoLongJobsDoNotStarveShortOnes) {
    Runtime rt(Runtime::Options{.worker_threads = 2});
    std::atomic<bool> release{false};
    std::latch started(8);
    for (int i = 0; i < 8; ++i)
        rt.spawn_blocking([&] {
            started.count_down();
            while (!release) std::this_thread::sleep_for(1ms);
        });
    started.wait();  // eight blocking jobs at once: the pool grew to hold them
    // All eight threads are held by the jobs above, so this one can finish only on a ninth, which
    // the count below confirms.
    auto quick = rt.blocking([] { return 7; });
    EXPECT_EQ(quick.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(quick.get(), 7);
    EXPECT_GE(rt.blocking_threads(), 9u);
    // The eight jobs loop until this is set.
    release = true;
}

TEST(Runtime, ExceptionInATaskDoesNotStopTheRuntime) {
    Runtime rt(Runtime::Options{.worker_threads = 1});
    auto saved = take_panic_hook();
    // A silent hook keeps the deliberate fault from being reported; the saved one goes back at the
    // end because the hook is shared by the process.
    set_panic_hook([](const PanicInfo&) {});
    rt.spawn([] { throw std::runtime_error("task fault"); });
    auto [tx, rx] = oneshot<int>();
    // With a single worker, this task can run only if that worker survived the exception before
    // it.
    rt.spawn([tx = std::make_shared<OneshotSender<int>>(std::move(tx))] { tx->send(5); });
    EXPECT_EQ(rx.recv_for(10s).value_or(0), 5);
    set_panic_hook(saved);
}

TEST(Runtime, TimersFireAndCancel) {
    Runtime rt(Runtime::Options{.worker_threads = 2});
    std::atomic<int> fired{0};
    auto [tx, rx] = oneshot<int>();
    // The different amounts tell the timers apart: 1 means only the short one ran, 101 means both
    // did.
    auto keep = rt.run_after(1h, [&] { fired += 100; });
    auto sender = std::make_shared<OneshotSender<int>>(std::move(tx));
    // The returned handle is dropped at once and the timer still fires, so dropping it does not
    // cancel.
    rt.run_after(10ms, [&, sender] {
        fired += 1;
        sender->send(1);
    });
    ASSERT_TRUE(rx.recv_for(10s));
    keep.cancel();
    rt.shutdown();
    EXPECT_EQ(fired.load(), 1);
}

TEST(Runtime, GlobalOptionsAreRefusedOnceTheGlobalRuntimeRuns) {
    // The first use starts the global runtime, so this must come before the options are offered.
    Runtime::global();
    EXPECT_FALSE(set_global_runtime_options(Runtime::Options{.worker_threads = 1}));
}

TEST(Oneshot, ClosedTimeoutAndCallback) {
    {
        auto [tx, rx] = oneshot<int>();
        { auto dropped = std::move(tx); }
        EXPECT_EQ(rx.recv().error(), RecvError::closed);
    }
    {
        auto [tx, rx] = oneshot<int>();
        // A timeout does not use up the receiver: the value sent next still arrives.
        EXPECT_EQ(rx.recv_for(5ms).error(), RecvError::timeout);
        EXPECT_TRUE(tx.send(3));
        EXPECT_EQ(*rx.recv(), 3);
        EXPECT_FALSE(tx.send(4));  // once only
    }
    {
        auto [tx, rx] = oneshot<std::string>();
        std::string got;
        std::move(rx).on_value([&](std::string v) { got = v; });
        EXPECT_TRUE(tx.send("reply"));
        // Nothing waits between the send and this check, so the callback has run by the time send
        // returns.
        EXPECT_EQ(got, "reply");
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));  // the receiver left
    }
}

}  // namespace
}  // namespace quill

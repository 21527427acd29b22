/*
 * Follows a panic through the application hook: a plain line on stderr, an error record in the
 * log, then the hook that was set before. The fixture puts log_panic in front of a recording hook
 * and watches the log. The tests raise panics directly, let exceptions leave named threads, or let
 * one end the process.
 */
#include "core/panic.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/threads.hpp"

namespace quill {
namespace {

// Installs the application hook over a recording "previous" hook and
// captures log records; restores everything afterwards.
class PanicHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = take_panic_hook();
        set_panic_hook([this](const PanicInfo& info) { previous_calls_.push_back(panic_record(info)); });
        // Taking the recorder back out yields a value the next lambda can copy, which places
        // log_panic in front of it.
        PanicHook previous = take_panic_hook();
        set_panic_hook([previous](const PanicInfo& info) { log_panic(info, previous); });
        saved_observer_ = log::set_observer([this](const log::Record& r) {
            // Keeping error records only means other log traffic cannot upset the counts below.
            if (r.level == log::Level::error) records_.push_back(r.target + "|" + r.message);
        });
    }
    // The hook and the observer are process-wide and capture `this`, so both must be replaced
    // before the fixture is destroyed.
    void TearDown() override {
        set_panic_hook(saved_);
        log::set_observer(saved_observer_);
    }

    PanicHook saved_;
    log::Observer saved_observer_;
    std::vector<std::string> previous_calls_;
    std::vector<std::string> records_;
};

TEST_F(PanicHookTest, TextPayloadWithLocation) {
    testing::internal::CaptureStderr();
    // One location object feeds both the panic and the expected text, so no line number is written
    // into the test.
    const auto where = std::source_location::current();
    EXPECT_THROW(panic("download registry poisoned", where), PanicException);
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string want = std::string("panic at ") + where.file_name() + ":" + std::to_string(where.line()) + ":" +
                             std::to_string(where.column()) + ": download registry poisoned";
    // The log sink may also write to stderr; the plain line comes last.
    EXPECT_TRUE(err.ends_with("\n" + want + "\n") || err == want + "\n") << err;
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0], "quill_mark_lib|" + want);
    // The previous hook ran after our line, with the same information.
    ASSERT_EQ(previous_calls_.size(), 1u);
    EXPECT_EQ(previous_calls_[0], want);
}

TEST_F(PanicHookTest, NonTextPayloadWithoutLocation) {
    testing::internal::CaptureStderr();
    // An int carries neither text nor a place, which gives both fallback wordings. The join comes
    // before the capture is read, so the thread's output is complete.
    std::thread t = spawn_named("payload-test", [] { throw 42; });
    t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with("panic at unknown: <non-string panic payload>\n")) << err;
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0], "quill_mark_lib|panic at unknown: <non-string panic payload>");
    ASSERT_EQ(previous_calls_.size(), 1u);
}

TEST_F(PanicHookTest, ExceptionEscapingAThreadIsReportedOnce) {
    testing::internal::CaptureStderr();
    std::thread a = spawn_named("escape-test", [] { throw std::runtime_error("boom"); });
    a.join();
    // A panic that unwinds out of a thread was already reported when raised.
    std::thread b = spawn_named("panic-test", [] { panic("once"); });
    b.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("panic at unknown: boom\n"), std::string::npos) << err;
    // One call for `boom` and one for `once`; a third would mean the panic was reported again as
    // it left its thread.
    EXPECT_EQ(previous_calls_.size(), 2u);
}

TEST(PanicTerminate, UncaughtExceptionTakesTheHookPath) {
    // The block runs in a child process, so the installed hook and the abort do not reach the
    // other tests. A bare std::thread lets the exception get to std::terminate.
    EXPECT_DEATH(
        {
            install_panic_hook();
            std::thread t([] { throw std::runtime_error("escaped"); });
            t.join();
        },
        "panic at unknown: escaped");
}

}  // namespace
}  // namespace quill

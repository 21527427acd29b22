// The admission pools on their own: caps, release, promotion and the
// rate-limited refusal report (on a clock the test moves).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "home_server/limits.hpp"

namespace quill::home_server {
namespace {

// Exercises the admission pools without sockets. admit_peer takes a place and hands it out as an
// AdmissionSlot, which gives it back when destroyed; an AdmissionRecord owns such a slot and
// promote_connection moves its place to the admitted pool. Refusals are observed through the log:
// the observer keeps messages that start with the server's prefix, and the earlier observer is put
// back on destruction. The mutex keeps a record logged on another thread from touching the list
// while a test takes it.
struct LogLines {
    LogLines() {
        previous = log::set_observer([this](const log::Record& r) {
            if (r.message.starts_with("[home-server]")) {
                std::lock_guard lock(mutex);
                lines.push_back(r.message);
            }
        });
    }
    ~LogLines() { log::set_observer(previous); }
    // Swaps in an empty list, so a second call returns just the lines logged since the first.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    log::Observer previous;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(HomeLimits, CapsPerAddressAndInTotal) {
    LogLines log;
    auto pools = make_admission_pools();
    std::vector<AdmissionSlot> slots;
    for (int i = 0; i < 4; ++i) {
        auto s = admit_peer(pools.unadmitted, "127.0.0.2");
        ASSERT_TRUE(s);
        slots.push_back(std::move(*s));
    }
    EXPECT_FALSE(admit_peer(pools.unadmitted, "127.0.0.2"));  // the fifth from one address
    auto other = admit_peer(pools.unadmitted, "127.0.0.3");
    EXPECT_TRUE(other);
    // Gives the extra place back: 4 held plus 7 addresses with 4 each then make exactly 32.
    other.reset();
    for (int a = 0; a < 7; ++a)
        for (int i = 0; i < 4; ++i) {
            auto s = admit_peer(pools.unadmitted, "10.0.0." + std::to_string(a));
            ASSERT_TRUE(s);
            slots.push_back(std::move(*s));
        }
    EXPECT_EQ(pools.unadmitted->taken(), 32u);
    // This address holds nothing yet, so the cap of 4 cannot be what refuses it.
    EXPECT_FALSE(admit_peer(pools.unadmitted, "10.9.9.9"));  // the 33rd, whatever its address
    EXPECT_EQ(pools.unadmitted->addresses(), 8u);
    slots.clear();
    EXPECT_EQ(pools.unadmitted->taken(), 0u);
    EXPECT_EQ(pools.unadmitted->addresses(), 0u);  // entries leave with their last place
    // There were two refusals but one line with a count of 1: the first is reported at once, the
    // second falls within the same minute.
    EXPECT_EQ(log.take(), std::vector<std::string>{
                              "[home-server] server full: refused 1 unadmitted connection(s) (caps 32 in total, 4 per "
                              "address)"});
}

TEST(HomeLimits, RefusalReportAtMostOncePerMinuteWithTheCount) {
    LogLines log;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The pool reads the clock through a reference to now, so adding to the local variable is
    // enough to move its time.
    auto pool = std::make_shared<AdmissionPool>("admitted", 1, 1, [&] { return now; });
    auto held = admit_peer(pool, "a");
    ASSERT_TRUE(held);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(admit_peer(pool, "b"));
    now += std::chrono::seconds(59);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(admit_peer(pool, "b"));
    EXPECT_EQ(log.take().size(), 1u);
    now += std::chrono::seconds(1);
    // Sixty seconds after the first report the next one is due. It counts the 4 silent refusals of
    // the first loop, the 3 at 59 seconds and this one: 8.
    EXPECT_FALSE(admit_peer(pool, "c"));
    EXPECT_EQ(log.take(), std::vector<std::string>{
                              "[home-server] server full: refused 8 admitted connection(s) (caps 1 in total, 1 per "
                              "address)"});
}

TEST(HomeLimits, PromotionMovesThePlaceOnce) {
    auto pools = make_admission_pools();
    auto slot = admit_peer(pools.unadmitted, "127.0.0.9");
    ASSERT_TRUE(slot);
    AdmissionRecord record(std::move(*slot), pools.admitted, "127.0.0.9");
    EXPECT_FALSE(record.promoted());
    EXPECT_TRUE(promote_connection(record));
    EXPECT_TRUE(record.promoted());
    // Promoting again succeeds without taking a second place, as the count of 1 below shows.
    EXPECT_TRUE(promote_connection(record));
    EXPECT_EQ(pools.unadmitted->taken(), 0u);
    EXPECT_EQ(pools.admitted->held_by("127.0.0.9"), 1u);
}

TEST(HomeLimits, RefusedPromotionKeepsTheUnadmittedPlace) {
    auto pools = make_admission_pools();
    std::vector<AdmissionSlot> full;
    // Sixteen places fill this address's share of the admitted pool, while the pool's total still
    // has room.
    for (int i = 0; i < 16; ++i) full.push_back(std::move(*admit_peer(pools.admitted, "127.0.0.9")));
    auto slot = admit_peer(pools.unadmitted, "127.0.0.9");
    ASSERT_TRUE(slot);
    AdmissionRecord record(std::move(*slot), pools.admitted, "127.0.0.9");
    EXPECT_FALSE(promote_connection(record));
    EXPECT_FALSE(record.promoted());
    EXPECT_EQ(pools.unadmitted->taken(), 1u);
    // One place comes free, and the same record can be promoted after its earlier refusal.
    full.pop_back();
    EXPECT_TRUE(promote_connection(record));
    EXPECT_EQ(pools.unadmitted->taken(), 0u);
}

}  // namespace
}  // namespace quill::home_server

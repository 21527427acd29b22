// Requests parked for the page: every outcome, and the races between an
// answer, the time-out and a stop.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "local_server/pending.hpp"
#include "local_server/shutdown.hpp"
#include "page_stub.hpp"

namespace quill::local_server {
namespace {
using namespace std::chrono_literals;

// Drives requests through forward_to_page and checks that each ends in one outcome: answered, not
// delivered, dropped or timed out. The request is parked in a shared PendingTable, the event is
// broadcast with its id, and answer_pending, clear_pending, a delivery report or the deadline
// takes the entry out again and runs the callback. The callback fulfils a promise and the test
// waits on its future; a second set_value would throw. A fixture serves one request, since
// get_future works once per promise. The last test covers the shutdown channel by itself.
struct Fixture {
    testing::StubPageEvents events;
    PoisonMutex<PendingTable> pending;
    std::promise<Forwarded> outcome;

    std::future<Forwarded> forward(std::string body, std::optional<std::string> session,
                                   std::chrono::milliseconds wait = 5s) {
        auto f = outcome.get_future();
        // The callback holds this, so the fixture must outlive the outcome; the tests wait for it
        // with get() before they end.
        forward_to_page(events, pending, "test pending", PageRequest{"test://request", std::move(body), session, wait, {}},
                        [this](Forwarded r) { outcome.set_value(std::move(r)); });
        return f;
    }
    std::size_t parked() { return pending.lock_or_panic("test pending")->size(); }
};

Forwarded get(std::future<Forwarded>& f) {
    // 20 s is well beyond the 5 s default wait, so a request that merely times out still reports
    // timed_out here instead of failing as having no outcome.
    if (f.wait_for(20s) != std::future_status::ready) ADD_FAILURE() << "no outcome";
    return f.get();
}

TEST(Forwarding, TheEventCarriesIdBodyAndSessionAndTheAnswerComesBack) {
    Fixture fx;
    // Answering from inside the broadcast works only if the entry is parked before the event goes
    // out and the table is not locked meanwhile.
    fx.events.set_responder([&](std::string_view, const shell::Json& p) {
        EXPECT_EQ(p["body"], "{\"q\":1}");
        EXPECT_EQ(p["session"], "s-1");
        // The page answers before the broadcast returns.
        EXPECT_TRUE(answer_pending(fx.pending, "test pending", p["id"].get<std::string>(), "answer"));
    });
    auto f = fx.forward("{\"q\":1}", "s-1");
    const Forwarded r = get(f);
    EXPECT_EQ(r.outcome, ForwardOutcome::answered);
    EXPECT_EQ(r.text, "answer");
    EXPECT_EQ(fx.parked(), 0u);
    auto sent = fx.events.named("test://request");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "*");
    EXPECT_EQ(sent[0].payload.dump().substr(0, 7), "{\"id\":\"");  // keys: id, body, session
}

TEST(Forwarding, AnswerFromAnotherThreadLaterAndNullSession) {
    Fixture fx;
    std::string id;
    fx.events.set_responder([&](std::string_view, const shell::Json& p) {
        EXPECT_TRUE(p["session"].is_null());
        id = p["id"];
    });
    auto f = fx.forward("x", std::nullopt);
    // The stub calls the responder during the broadcast, so the id is set by the time forward()
    // returns and the new thread can read it without a lock.
    ASSERT_FALSE(id.empty());
    std::thread page([&] {
        std::this_thread::sleep_for(20ms);
        answer_pending(fx.pending, "test pending", id, "");
    });
    const Forwarded r = get(f);
    // The thread uses fx and id by reference and must end before they do.
    page.join();
    EXPECT_EQ(r.outcome, ForwardOutcome::answered);
    EXPECT_EQ(r.text, "");
    // The id is used up: a second answer is ignored.
    EXPECT_FALSE(answer_pending(fx.pending, "test pending", id, "late"));
}

TEST(Forwarding, FailedBroadcastIsNotDeliveredAndLeavesNothingParked) {
    Fixture fx;
    fx.events.recorder().fail_next(1);
    auto f = fx.forward("x", std::nullopt);
    EXPECT_EQ(get(f).outcome, ForwardOutcome::not_delivered);
    EXPECT_EQ(fx.parked(), 0u);
}

TEST(Forwarding, StopDropsWaitingRequests) {
    Fixture fx;
    auto f = fx.forward("x", std::nullopt);
    // The broadcast went through and the 5 s wait is still running, so the entry is there for the
    // stop to drop.
    EXPECT_EQ(fx.parked(), 1u);
    clear_pending(fx.pending, "test pending");
    EXPECT_EQ(get(f).outcome, ForwardOutcome::dropped);
}

TEST(Forwarding, TimeOutRemovesTheEntryAndALateAnswerChangesNothing) {
    Fixture fx;
    std::string id;
    fx.events.set_responder([&](std::string_view, const shell::Json& p) { id = p["id"]; });
    auto f = fx.forward("x", std::nullopt, 30ms);
    EXPECT_EQ(get(f).outcome, ForwardOutcome::timed_out);
    EXPECT_EQ(fx.parked(), 0u);
    EXPECT_FALSE(answer_pending(fx.pending, "test pending", id, "late"));
    EXPECT_FALSE(answer_pending(fx.pending, "test pending", "no-such-id", "x"));
}

TEST(Forwarding, AnswersRacingTheTimeOutGetExactlyOneOutcome) {
    // Each request is answered right at its deadline; whichever side wins,
    // the callback runs once and nothing stays parked.
    for (int i = 0; i < 200; ++i) {
        Fixture fx;
        std::string id;
        fx.events.set_responder([&](std::string_view, const shell::Json& p) { id = p["id"]; });
        auto f = fx.forward("x", std::nullopt, 2ms);
        // The pauses run from 1500 to 2400 microseconds in steps of 100, either side of the 2000
        // microsecond deadline: i = 3 gives 1800, i = 7 gives 2200. A sleep may overrun, which
        // only shifts the odds.
        std::this_thread::sleep_for(std::chrono::microseconds(1500 + (i % 10) * 100));
        answer_pending(fx.pending, "test pending", id, "a");
        const Forwarded r = get(f);
        EXPECT_TRUE(r.outcome == ForwardOutcome::answered || r.outcome == ForwardOutcome::timed_out);
        if (r.outcome == ForwardOutcome::answered) {
            EXPECT_EQ(r.text, "a");
        }
        EXPECT_EQ(fx.parked(), 0u);
    }
}

// A page that says whether it took an event only later, from the main loop,
// as the real shell does once the page's evaluation is done.
class LateReportEvents : public shell::Events {
public:
    // Both plain emits claim success without recording anything; a request has to come through
    // emit_all_confirmed for ids.at(0) and reports.at(0) to exist.
    bool emit_all(std::string_view, const shell::Json&) override { return true; }
    bool emit_to(std::string_view, std::string_view, const shell::Json&) override { return true; }
    void emit_all_confirmed(std::string_view, const shell::Json& payload, shell::DeliveryReport report) override {
        std::lock_guard lock(mutex);
        // Both lists grow together under one lock, so an index names the same request in each.
        ids.push_back(payload["id"].get<std::string>());
        reports.push_back(std::move(report));
    }
    std::mutex mutex;
    std::vector<std::string> ids;                // guarded by mutex
    std::vector<shell::DeliveryReport> reports;  // guarded by mutex
};

TEST(Forwarding, APageThatLaterSaysItDidNotTakeTheEventIsNotDelivered) {
    LateReportEvents events;
    PoisonMutex<PendingTable> pending;
    std::promise<Forwarded> outcome;
    auto f = outcome.get_future();
    // The 20 s wait keeps the deadline out of this test, so the outcome seen below comes from the
    // report.
    forward_to_page(events, pending, "test pending", PageRequest{"test://request", "x", std::nullopt, 20s, {}},
                    [&](Forwarded r) { outcome.set_value(std::move(r)); });
    // Broadcast, and still waiting for the page's word.
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(pending.lock_or_panic("test pending")->size(), 1u);
    events.reports.at(0)(false);
    EXPECT_EQ(get(f).outcome, ForwardOutcome::not_delivered);
    EXPECT_EQ(pending.lock_or_panic("test pending")->size(), 0u);
    EXPECT_FALSE(answer_pending(pending, "test pending", events.ids.at(0), "late"));
}

TEST(Forwarding, TheWordOfTheEvaluationDoesNotUndoAnAnswerOrStartTheWaitAgain) {
    struct Case {
        const char* name;
        bool answer_first;  // the page answered before its evaluation was reported
        bool delivered;     // what the report says
        std::chrono::milliseconds wait;
        ForwardOutcome expected;
    };
    // The third row shows that a report of true is no outcome: the entry stays parked until the 40
    // ms wait ends it.
    const Case cases[] = {
        {"answered, then reported taken", true, true, 20s, ForwardOutcome::answered},
        {"answered, then reported not taken", true, false, 20s, ForwardOutcome::answered},
        {"reported taken, never answered", false, true, 40ms, ForwardOutcome::timed_out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LateReportEvents events;
        PoisonMutex<PendingTable> pending;
        std::promise<Forwarded> outcome;
        auto f = outcome.get_future();
        forward_to_page(events, pending, "test pending", PageRequest{"test://request", "x", std::nullopt, c.wait, {}},
                        [&](Forwarded r) { outcome.set_value(std::move(r)); });
        if (c.answer_first) {
            EXPECT_TRUE(answer_pending(pending, "test pending", events.ids.at(0), "a"));
        }
        // In the answered rows the entry is already gone; a report that still acted would run the
        // callback again and set the promise twice.
        events.reports.at(0)(c.delivered);
        EXPECT_EQ(get(f).outcome, c.expected);
        EXPECT_EQ(pending.lock_or_panic("test pending")->size(), 0u);
    }
}

TEST(Forwarding, APageThatNeverReportsStillTimesOut) {
    LateReportEvents events;
    PoisonMutex<PendingTable> pending;
    std::promise<Forwarded> outcome;
    auto f = outcome.get_future();
    forward_to_page(events, pending, "test pending", PageRequest{"test://request", "x", std::nullopt, 40ms, {}},
                    [&](Forwarded r) { outcome.set_value(std::move(r)); });
    EXPECT_EQ(get(f).outcome, ForwardOutcome::timed_out);
    // A report after the outcome changes nothing.
    events.reports.at(0)(false);
    EXPECT_EQ(pending.lock_or_panic("test pending")->size(), 0u);
}

TEST(Shutdown, FiresOnceOnSendOrDrop) {
    // A plain int will do, since the callbacks run on this thread, inside send(), the sender's
    // destruction or on_shutdown().
    int fired = 0;
    {
        auto [tx, rx] = shutdown_channel();
        std::move(rx).on_shutdown([&] { ++fired; });
        tx.send();
        // Neither this second send nor the drop at the end of the block may fire it again.
        tx.send();
    }
    EXPECT_EQ(fired, 1);
    {
        auto [tx, rx] = shutdown_channel();
        std::move(rx).on_shutdown([&] { ++fired; });
    }  // the sender is dropped
    EXPECT_EQ(fired, 2);
    {
        auto [tx, rx] = shutdown_channel();
        tx.send();
        std::move(rx).on_shutdown([&] { ++fired; });  // already fired: runs at once
    }
    EXPECT_EQ(fired, 3);
    {
        auto [tx, rx] = shutdown_channel();
        std::move(rx).on_shutdown([&] { ++fired; });
        auto [tx2, rx2] = shutdown_channel();
        tx = std::move(tx2);  // replacing a sender drops the old one
        // Checked inside the block, so the count comes from the assignment and not from tx going
        // out of scope.
        EXPECT_EQ(fired, 4);
    }
}

}  // namespace
}  // namespace quill::local_server

/*
 * Drives stream requests through their whole life without a web view: a request is parked under an
 * id and announced to the page as an event, the page's reply finds it by that id, and its
 * responder gets the response. The StreamTest fixture sends requests and replies through a
 * headless app that records events, while the StreamDelivery tests use a sink that holds delivery
 * reports back. A page answer, a refused delivery and a timeout each take the entry out of the
 * parked set, so whichever comes first decides the response. Ids count up from 0 in each new
 * state, which ties the ids a test expects to the order of its requests.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_harness.hpp"
#include "stream_protocol/stream_handler.hpp"
#include "stream_protocol/stream_protocol_commands.hpp"
#include "stream_protocol/stream_response.hpp"
#include "stream_protocol/stream_scheme.hpp"
#include "stream_protocol/stream_state.hpp"

namespace quill::stream_protocol {
namespace {

// Given to StreamState as its option and expected back in the access-control-allow-origin header,
// so both sides of the comparison come from here.
constexpr std::string_view k_origin = "quill://localhost";

// What one web-view request received; shared with its responder.
struct Inbox {
    // Guards `responses`: a timeout's answer arrives from another thread while the test is blocked
    // in wait_first.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<StreamResponse> responses;

    // Blocks without a time limit, so a response that is not sent hangs the test instead of
    // failing it. Returns a copy and leaves the entry in place, so repeated calls give the same
    // first response; a second one shows up just in count().
    StreamResponse wait_first() {
        std::unique_lock lock(mutex);
        // The condition is checked before sleeping, so a response that came before this call is
        // not missed.
        cv.wait(lock, [&] { return !responses.empty(); });
        return responses.front();
    }
    // Does not wait: zero means nothing has arrived so far.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return responses.size();
    }
};

// The handler owns the responder, so the test cannot look into it afterwards; what it receives
// goes to an Inbox that both sides share.
class RecordingResponder : public StreamResponder {
public:
    explicit RecordingResponder(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
    void respond(StreamResponse response) override {
        {
            std::lock_guard lock(inbox_->mutex);
            inbox_->responses.push_back(std::move(response));
        }
        // Comes after the lock's scope has ended, so a woken waiter can take the mutex at once.
        inbox_->cv.notify_all();
    }

private:
    // Shared ownership keeps the responses readable after the handler has destroyed this
    // responder.
    std::shared_ptr<Inbox> inbox_;
};

// The full header list expected on answers made without the page: 204, 404, 503 and 504. Comparing
// with it also proves that no content-length or cache-control was added.
ResponseHeaders origin_only() { return {{"access-control-allow-origin", std::string(k_origin)}}; }

class StreamTest : public ::testing::Test {
protected:
    // The default of one hour keeps timeouts out of tests that are not about them;
    // StreamExpiryTest passes a short one.
    explicit StreamTest(std::chrono::milliseconds timeout = std::chrono::hours(1)) : app_("/tmp/unused-stream") {
        // Must happen before the first request or reply, as both reach the state through app_.
        app_.manage(std::make_shared<StreamState>(StreamOptions{std::string(k_origin), timeout}));
    }

    // Returns as soon as the handler does, so the inbox may still be empty. The path is appended
    // to the URI as it is: "" gives a URI that ends after the host.
    std::shared_ptr<Inbox> request(std::string path, RequestHeaders headers = {}, std::string method = "GET",
                                   std::string label = "main") {
        // Made first because the handler may answer within the call, as it does for 404, 204 and
        // 503.
        auto inbox = std::make_shared<Inbox>();
        handle_stream_request(
            app_, StreamRequest{std::move(method), "quillstream://localhost" + path, std::move(headers), std::move(label)},
            std::make_unique<RecordingResponder>(inbox));
        return inbox;
    }

    // Calls the command as the page would, with raw bytes as the body. Each call builds a fresh
    // harness over the same app_, so ids from earlier requests stay valid. Success does not mean
    // that a request was answered: an id that is not parked also succeeds.
    commands::CommandResult reply(commands::Headers headers, Bytes body = {}) {
        quill::testing::CommandHarness harness(app_);
        auto call = harness.call_bytes("stream_reply", std::move(body), std::move(headers));
        return commands::stream_reply(call);
    }
    // The same command with a JSON object in place of raw bytes.
    commands::CommandResult reply_json(commands::Headers headers) {
        quill::testing::CommandHarness harness(app_);
        auto call = harness.call("stream_reply", json::Json::object(), std::move(headers));
        return commands::stream_reply(call);
    }

    StreamState& state() { return app_.state<StreamState>(); }
    // Hands over the events recorded since the last call and clears them, which is why loops can
    // expect exactly one per round.
    std::vector<shell::testing::EmittedEvent> events() { return app_.recorded_events().taken(); }

    shell::testing::HeadlessApp app_;
};

TEST_F(StreamTest, PathsGiveTokensOrNotFound) {
    // 128 characters is the longest token accepted; one more gives 404.
    const std::string letters128(128, 'a');
    struct Case {
        std::string path;
        std::optional<std::string> token;
    } cases[] = {
        {"/abc123", "abc123"},   {"//abc123", "abc123"},   {"///Z9", "Z9"},
        {"/abc?x=1", "abc"},     {"/abc#top", "abc"},      {"/" + letters128, letters128},
        {"/" + letters128 + "a", std::nullopt},            {"/abc/123", std::nullopt},
        {"/abc-123", std::nullopt}, {"/%41", std::nullopt}, {"/", std::nullopt},
        {"", std::nullopt},      {"/ab%20c", std::nullopt}, {"/caf\xc3\xa9", std::nullopt},
    };
    // Counts just the accepted paths. A path refused with 404 must not use up an id, or the ids of
    // later rows would run ahead of `next`.
    std::uint64_t next = 0;
    for (const auto& c : cases) {
        auto inbox = request(c.path);
        auto sent = events();
        if (c.token) {
            ASSERT_EQ(sent.size(), 1u) << c.path;
            EXPECT_EQ(sent[0].payload["token"], *c.token) << c.path;
            EXPECT_EQ(sent[0].payload["id"], next++) << c.path;
            // An accepted path gets no response yet: the request waits for the page.
            EXPECT_EQ(inbox->count(), 0u) << c.path;
        } else {
            EXPECT_TRUE(sent.empty()) << c.path;
            ASSERT_EQ(inbox->count(), 1u) << c.path;
            auto r = inbox->wait_first();
            EXPECT_EQ(r.status, 404) << c.path;
            EXPECT_EQ(r.headers, origin_only());
            EXPECT_TRUE(r.body.empty());
        }
    }
    // The six accepted paths are still parked, and the refused ones left nothing behind.
    EXPECT_EQ(state().parked_count(), next);
}

TEST_F(StreamTest, OptionsAnswersAtOnceAndTakesNoId) {
    auto pre = request("/abc", {}, "OPTIONS");
    ASSERT_EQ(pre->count(), 1u);
    EXPECT_EQ(pre->wait_first().status, 204);
    EXPECT_EQ(pre->wait_first().headers, origin_only());
    EXPECT_TRUE(events().empty());

    // HEAD goes to the page as GET does. Its id of 0 shows that the OPTIONS request before it took
    // none.
    request("/abc", {}, "HEAD");
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["id"], 0u);
}

TEST_F(StreamTest, AskGoesToTheRequestingWebViewWithItsRange) {
    // `range` is what the page should see. A missing header gives null but an empty one gives "".
    // A tab is passed on, while a value with a newline or a byte above ASCII becomes null.
    struct Case {
        std::optional<std::string> header;
        json::Json range;
    } cases[] = {
        {std::nullopt, nullptr},        {"bytes=0-", "bytes=0-"}, {"", ""},
        {"bytes=\t0-1", "bytes=\t0-1"}, {"bytes=\x80", nullptr},  {"a\nb", nullptr},
    };
    for (const auto& c : cases) {
        RequestHeaders headers;
        // Set just when the row has a value, to keep a missing header apart from an empty one.
        if (c.header) headers["range"] = *c.header;
        request("/clip7", headers, "GET", "editor");
        auto sent = events();
        ASSERT_EQ(sent.size(), 1u);
        // The event goes to the web view that made the request, here "editor" and not the
        // fixture's default "main".
        EXPECT_EQ(sent[0].target, "editor");
        EXPECT_EQ(sent[0].event, k_range_event);
        EXPECT_EQ(sent[0].payload["range"], c.range) << c.header.value_or("(none)");
        // Members in their order: id, token, range.
        std::vector<std::string> keys;
        for (auto it = sent[0].payload.begin(); it != sent[0].payload.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "token", "range"}));
    }
}

TEST_F(StreamTest, UndeliveredAskAnswers503AndLeavesNothingParked) {
    // Makes one delivery fail; the second request further down is delivered normally.
    app_.recorded_events().fail_next(1);
    auto inbox = request("/abc");
    ASSERT_EQ(inbox->count(), 1u);
    EXPECT_EQ(inbox->wait_first().status, 503);
    EXPECT_EQ(inbox->wait_first().headers, origin_only());
    EXPECT_EQ(state().parked_count(), 0u);
    // The id was used; the page never saw it and cannot answer it.
    auto r = reply({{"x-stream-id", "0"}});
    // Answering a spent id is no error, and the count below shows that it sends no second
    // response.
    ASSERT_TRUE(r);
    EXPECT_EQ(inbox->count(), 1u);
    // Id 0 is not handed out again after the failure, so this request gets 1.
    auto next = request("/abc");
    EXPECT_EQ(events().at(0).payload["id"], 1u);
}

TEST_F(StreamTest, PageAnswerCarriesStatusBodyAndHeadersInOrder) {
    auto inbox = request("/abc", {{"range", "bytes=0-3"}});
    auto r = reply({{"x-stream-id", "0"},
                    {"x-stream-status", "206"},
                    {"x-stream-content-type", "video/mp4"},
                    {"x-stream-content-range", "bytes 0-3/10"}},
                   Bytes{1, 2, 3, 4});
    ASSERT_TRUE(r);
    // A successful reply carries JSON null; the page learns nothing about the request's fate from
    // it.
    EXPECT_EQ(std::get<json::Json>(r->value), nullptr);
    ASSERT_EQ(inbox->count(), 1u);
    auto response = inbox->wait_first();
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body, (Bytes{1, 2, 3, 4}));
    // The order is part of the check: four fixed headers first, then the two the page gave. The
    // content-length of 4 comes from the size of the body, as the page sent no such header.
    EXPECT_EQ(response.headers, (ResponseHeaders{{"accept-ranges", "bytes"},
                                                 {"cache-control", "no-store"},
                                                 {"access-control-allow-origin", std::string(k_origin)},
                                                 {"content-length", "4"},
                                                 {"content-type", "video/mp4"},
                                                 {"content-range", "bytes 0-3/10"}}));
    EXPECT_EQ(state().parked_count(), 0u);
}

TEST_F(StreamTest, StatusTextsOutsideTheRuleGive500WithThePageBody) {
    // Accepted are values from 100 to 999, with an optional plus sign. "65736" is 65536 + 200 and
    // would pass as 200 if it were cut to 16 bits before the range check.
    struct Case {
        std::optional<std::string> status;
        std::uint16_t expected;
    } cases[] = {{"206", 206}, {"+200", 200}, {"100", 100}, {"999", 999}, {"099", 500}, {"1000", 500},
                 {"abc", 500}, {"-200", 500}, {" 200", 500}, {"", 500},  {std::nullopt, 500}, {"65736", 500}};
    // Each round parks one request and answers it, so the id goes up by one per row.
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        auto inbox = request("/abc");
        commands::Headers headers{{"x-stream-id", std::to_string(id++)}, {"x-stream-content-type", "audio/ogg"}};
        if (c.status) headers["x-stream-status"] = *c.status;
        ASSERT_TRUE(reply(headers, Bytes{9}));
        auto response = inbox->wait_first();
        EXPECT_EQ(response.status, c.expected) << c.status.value_or("(none)");
        EXPECT_EQ(response.body, Bytes{9});
        // A bad status replaces the status alone: the page's body and content type still go out
        // with the 500.
        EXPECT_EQ(response.headers.back(), (std::pair<std::string, std::string>{"content-type", "audio/ogg"}));
    }
}

TEST_F(StreamTest, StreamIdMustBeAnUnsignedDecimal) {
    std::vector<std::shared_ptr<Inbox>> inboxes;
    // Parks ids 0 to 7, so that a lenient reading of "7 ", "7a" or "0x7" below would hit a real
    // request.
    for (int i = 0; i < 8; ++i) inboxes.push_back(request("/abc"));
    // 18446744073709551616 is 2 to the power of 64, one more than a 64-bit unsigned id can hold.
    // Malformed ids get the same error text as a missing header.
    for (std::string bad : {"-7", " 7", "7 ", "", "0x7", "7a", "18446744073709551616", "caf\xc3\xa9"}) {
        auto r = reply({{"x-stream-id", bad}});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "missing x-stream-id");
    }
    auto missing = reply({});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing x-stream-id");
    // None of the rejected replies took a request out of the parked set.
    EXPECT_EQ(state().parked_count(), 8u);

    // A leading plus is allowed, and the id is read as 7.
    ASSERT_TRUE(reply({{"x-stream-id", "+7"}, {"x-stream-status", "200"}}));
    EXPECT_EQ(inboxes[7]->count(), 1u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(inboxes[i]->count(), 0u);
}

TEST_F(StreamTest, JsonBodySendsNoBytes) {
    auto inbox = request("/abc");
    ASSERT_TRUE(reply_json({{"x-stream-id", "0"}, {"x-stream-status", "200"}}));
    auto response = inbox->wait_first();
    EXPECT_TRUE(response.body.empty());
    // Index 3 is the content-length, the last of the four fixed headers.
    EXPECT_EQ(response.headers[3], (std::pair<std::string, std::string>{"content-length", "0"}));
}

TEST_F(StreamTest, UnusableContentHeadersAreLeftOut) {
    // An empty value, one with bytes outside ASCII and one with a carriage return. Each is dropped
    // while the rest of the answer goes out.
    for (std::string bad : {"", "caf\xc3\xa9", "a\rb"}) {
        auto inbox = request("/abc");
        // Read from the event instead of counted; the call also clears the recorded events, so
        // at(0) is the current request in each round.
        const auto id = events().at(0).payload["id"].get<std::uint64_t>();
        ASSERT_TRUE(reply({{"x-stream-id", std::to_string(id)},
                           {"x-stream-status", "200"},
                           {"x-stream-content-type", bad},
                           {"x-stream-content-range", bad}}));
        auto response = inbox->wait_first();
        // Four means the fixed headers alone: neither of the page's two values got in.
        ASSERT_EQ(response.headers.size(), 4u);
        EXPECT_EQ(response.headers[3].first, "content-length");
    }
}

TEST_F(StreamTest, SecondAnswerAndUnknownIdsReplyNullAndSendNothing) {
    auto inbox = request("/abc");
    ASSERT_TRUE(reply({{"x-stream-id", "0"}, {"x-stream-status", "200"}}, Bytes{1}));
    // The first reply took the entry, so this one finds nothing to answer. It still returns null,
    // just as the id 99 below does, which was not handed out at all.
    auto again = reply({{"x-stream-id", "0"}, {"x-stream-status", "500"}}, Bytes{2});
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<json::Json>(again->value), nullptr);
    auto never = reply({{"x-stream-id", "99"}});
    ASSERT_TRUE(never);
    EXPECT_EQ(inbox->count(), 1u);
    // The body from the first reply shows that the later one did not replace it.
    EXPECT_EQ(inbox->wait_first().body, Bytes{1});
}

TEST(StreamResponse, HeaderValueThatHttpCannotCarryFallsBackTo500) {
    // The line break would start a header of its own on the wire. The answer is built directly
    // here, because the reply command leaves such values out.
    PageAnswer answer{"200", "text/plain\r\nx-injected: 1", std::nullopt};
    auto built = page_answer_response(answer, Bytes{1}, k_origin);
    ASSERT_FALSE(built);
    // The fallback is built from the status and origin alone, so nothing of the page's refused
    // values can reach it.
    EXPECT_EQ(stream_status_response(500, k_origin).headers, origin_only());
}

// The same fixture with a timeout of 30 milliseconds, short enough to wait for in a test.
class StreamExpiryTest : public StreamTest {
protected:
    StreamExpiryTest() : StreamTest(std::chrono::milliseconds(30)) {}
};

TEST_F(StreamExpiryTest, UnansweredRequestsGet504Once) {
    std::vector<std::shared_ptr<Inbox>> inboxes;
    // Many requests with nearly equal deadlines, so the timer has to expire several entries close
    // together without losing one or answering one twice.
    for (int i = 0; i < 50; ++i) inboxes.push_back(request("/abc"));
    for (auto& inbox : inboxes) {
        auto response = inbox->wait_first();
        EXPECT_EQ(response.status, 504);
        EXPECT_EQ(response.headers, origin_only());
    }
    // By the time the last 504 has arrived its entry must be gone already, so an entry has to
    // leave the parked set before its responder is called.
    EXPECT_EQ(state().parked_count(), 0u);
    // The page's late answer finds nothing.
    auto late = reply({{"x-stream-id", "3"}, {"x-stream-status", "200"}});
    ASSERT_TRUE(late);
    // Still one response each, including for id 3, which the page answered too late.
    for (auto& inbox : inboxes) EXPECT_EQ(inbox->count(), 1u);
}

TEST_F(StreamExpiryTest, AnsweredRequestIsNotExpiredLater) {
    auto answered = request("/abc");
    ASSERT_TRUE(reply({{"x-stream-id", "0"}, {"x-stream-status", "206"}}, Bytes{7}));
    // A later request's deadline comes after the first one's: once it has
    // expired, the first deadline has passed too.
    auto later = request("/def");
    // Waiting for this 504 takes the place of a fixed sleep.
    EXPECT_EQ(later->wait_first().status, 504);
    ASSERT_EQ(answered->count(), 1u);
    EXPECT_EQ(answered->wait_first().status, 206);
}

// An event sink that holds each confirmed delivery's report until the test
// gives the page's answer, as the shell does while the page evaluates.
class HeldReports final : public shell::Events {
public:
    bool emit_all(std::string_view, const shell::Json&) override { return true; }
    bool emit_to(std::string_view, std::string_view, const shell::Json&) override { return true; }
    // Copies the label and payload, since the views and references are good just for this call,
    // and takes over the report so the test can run it later. Nothing is reported from inside the
    // call, so the request stays undecided.
    void emit_to_confirmed(std::string_view label, std::string_view, const shell::Json& payload,
                           shell::DeliveryReport report) override {
        labels.emplace_back(label);
        payloads.push_back(payload);
        reports.push_back(std::move(report));
    }
    // The three vectors grow together: the same index in each belongs to one delivery, in the
    // order of the requests.
    std::vector<std::string> labels;
    std::vector<shell::Json> payloads;
    std::vector<shell::DeliveryReport> reports;
};

TEST(StreamDelivery, AnAskCountsOnlyOnceThePageSaysItTookIt) {
    // Uses the handler's overload that takes state and events directly, so the recording app is
    // not needed and the sink can be replaced.
    StreamState state(StreamOptions{std::string(k_origin), std::chrono::hours(1)});
    HeldReports events;
    auto ask = [&](std::string path) {
        auto inbox = std::make_shared<Inbox>();
        handle_stream_request(state, events, StreamRequest{"GET", "quillstream://localhost" + path, {}, "main"},
                              std::make_unique<RecordingResponder>(inbox));
        return inbox;
    };
    auto refused = ask("/abc");
    auto taken = ask("/def");
    ASSERT_EQ(events.reports.size(), 2u);
    EXPECT_EQ(events.labels, (std::vector<std::string>{"main", "main"}));
    // Handed over, not yet answered either way: both wait.
    EXPECT_EQ(state.parked_count(), 2u);
    EXPECT_EQ(refused->count(), 0u);

    // The page did not take the first (no listener, navigating, gone): 503
    // at once, and its id is spent.
    events.reports[0](false);
    // The report of false is handled within the call, so the 503 is there without waiting.
    ASSERT_EQ(refused->count(), 1u);
    EXPECT_EQ(refused->wait_first().status, 503);
    EXPECT_EQ(refused->wait_first().headers, origin_only());
    // `answer` returns false when the id is no longer parked; the refused delivery already removed
    // it.
    EXPECT_FALSE(state.answer(events.payloads[0]["id"].get<std::uint64_t>(), stream_status_response(200, "")));

    // The page took the second: it stays parked for the page's answer.
    events.reports[1](true);
    // A report of true sends nothing by itself. It just leaves the request waiting for an answer
    // or its timeout.
    EXPECT_EQ(taken->count(), 0u);
    EXPECT_EQ(state.parked_count(), 1u);
    EXPECT_TRUE(state.answer(events.payloads[1]["id"].get<std::uint64_t>(), stream_status_response(206, "")));
    EXPECT_EQ(taken->wait_first().status, 206);
}

TEST(StreamDelivery, AReportAfterThePageAnsweredChangesNothing) {
    StreamState state(StreamOptions{std::string(k_origin), std::chrono::hours(1)});
    HeldReports events;
    auto inbox = std::make_shared<Inbox>();
    handle_stream_request(state, events, StreamRequest{"GET", "quillstream://localhost/abc", {}, "main"},
                          std::make_unique<RecordingResponder>(inbox));
    ASSERT_EQ(events.reports.size(), 1u);
    // The page's answer can come before the evaluation's report.
    ASSERT_TRUE(state.answer(events.payloads[0]["id"].get<std::uint64_t>(), stream_status_response(200, "")));
    // A refused delivery normally gives 503. Here the entry is already gone, so the report must
    // find nothing and leave the 200 as the sole response.
    events.reports[0](false);
    ASSERT_EQ(inbox->count(), 1u);
    EXPECT_EQ(inbox->wait_first().status, 200);
}

TEST(StreamState, DestroyedWithParkedRequestsStopsItsTimer) {
    auto inbox = std::make_shared<Inbox>();
    {
        // The inner scope ends the state while its timer still has an hour to run; the destructor
        // must stop the timer and not wait for the deadline.
        StreamState state(StreamOptions{std::string(k_origin), std::chrono::hours(1)});
        state.park(std::make_unique<RecordingResponder>(inbox));
        EXPECT_EQ(state.parked_count(), 1u);
    }
    // A request still parked at destruction is dropped without a response.
    EXPECT_EQ(inbox->count(), 0u);
}

TEST(StreamUri, PathOfTheRequestUri) {
    // Cuts the query and the fragment but changes nothing else: a double slash stays and is dealt
    // with when the token is read. With no "//" the path starts right after the scheme's colon,
    // and text with no scheme is taken as a path already.
    EXPECT_EQ(uri_path("quillstream://localhost/abc?x=1"), "/abc");
    EXPECT_EQ(uri_path("quillstream://localhost//abc"), "//abc");
    EXPECT_EQ(uri_path("quillstream://localhost"), "");
    EXPECT_EQ(uri_path("quillstream:abc"), "abc");
    EXPECT_EQ(uri_path("/abc#x"), "/abc");
}

}  // namespace
}  // namespace quill::stream_protocol

// ----- the scheme as the shell registers it -------------------------------------

namespace quill::stream_protocol {
namespace {

// Needs no lock, unlike Inbox: the answer arrives within the reply call, on the test's own thread.
class RecordingSchemeResponder : public shell::SchemeResponder {
public:
    void respond(shell::SchemeResponse response) override { responses.push_back(std::move(response)); }
    std::vector<shell::SchemeResponse> responses;
};

TEST_F(StreamTest, TheShellsRequestAndAnswerKeepTheModulesHeaderOrder) {
    // Shared, so the test can still read the responses after handing the responder to the handler.
    auto responder = std::make_shared<RecordingSchemeResponder>();
    shell::SchemeRequest request{"GET", "quillstream://localhost/clip9?t=1", "/clip9", {{"range", "bytes=0-"}}, {},
                                 "main"};
    serve_stream_scheme(app_, std::move(request), responder);
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "main");
    EXPECT_EQ(sent[0].event, "quillstream-range");
    // Comparing the text pins the order of the members as well as their values. The token is
    // "clip9", without the slash or the query.
    EXPECT_EQ(sent[0].payload.dump(), R"({"id":0,"token":"clip9","range":"bytes=0-"})");
    ASSERT_TRUE(reply({{"x-stream-id", "0"},
                       {"x-stream-status", "206"},
                       {"x-stream-content-type", "video/mp4"},
                       {"x-stream-content-range", "bytes 0-2/10"}},
                      Bytes{1, 2, 3}));
    ASSERT_EQ(responder->responses.size(), 1u);
    const auto& r = responder->responses[0];
    EXPECT_EQ(r.status, 206);
    // The headers must keep their order when the module's response is turned into the shell's
    // type; a map sorted by name would put access-control-allow-origin second.
    EXPECT_EQ(r.headers, (shell::OrderedHeaders{{"accept-ranges", "bytes"},
                                                {"cache-control", "no-store"},
                                                {"access-control-allow-origin", std::string(k_origin)},
                                                {"content-length", "3"},
                                                {"content-type", "video/mp4"},
                                                {"content-range", "bytes 0-2/10"}}));
    EXPECT_EQ(r.body, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace quill::stream_protocol

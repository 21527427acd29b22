// The plugin bridge against curl and a Node plugin: pairing, sessions,
// refusals, the page's answers, long polls and a chunked upload.
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "all_at_once.hpp"
#include "bridge_fixture.hpp"
#include "raw_client.hpp"
#include "local_server/uuid.hpp"
#include "plugin_bridge/bridge_server.hpp"

namespace quill::testing {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using BridgeCommands = BridgeFixture;

TEST_F(BridgeCommands, InfoPairingAndRestart) {
    // Before the first start the port, token and pairing are null, not absent, and the bridge
    // still reports itself available.
    EXPECT_EQ(run("plugin_bridge_info").dump(), R"({"port":null,"token":null,"pairing":null,"available":true})");
    start();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(local_server::is_uuid_v4_text(token));
    const auto info = run("plugin_bridge_info");
    // The pairing code is the prefix, the port and the token joined by hyphens, so it changes
    // whenever the token does.
    EXPECT_EQ(info["pairing"], "QMS1-" + std::to_string(port) + "-" + token);
    const auto again = run("plugin_bridge_start");
    EXPECT_EQ(again, info);  // a start while running changes nothing

    page_says_ok();
    // This session and token are kept to be tried against the second run, where both must have
    // lost their meaning.
    const std::string old_session = hello();
    const std::string old_token = token;
    run("plugin_bridge_stop");
    EXPECT_TRUE(run("plugin_bridge_info")["pairing"].is_null());
    start();
    EXPECT_NE(token, old_token);
    page_says_ok();
    // Written out by hand because rpc() would send the current token.
    auto stale_token = curl({"-X", "POST", "-H", "Authorization: Bearer " + old_token, "--data-binary",
                             R"({"type":"hello"})", local_url(port, "/v1/rpc")});
    EXPECT_EQ(stale_token.status, 401);
    // The new token gets past the pairing check, so the 404 is about the session alone: sessions
    // do not survive a stop.
    auto stale_session = rpc(R"({"type":"doc.get"})", old_session);
    EXPECT_EQ(stale_session.status, 404);
    EXPECT_EQ(stale_session.body, error_body("no_session", "unknown session; say hello again"));
}

// Starts from several places at once all show the one pairing code that
// the bridge serves, never the code of a run another start just ended.
TEST_F(BridgeCommands, StartsAtOnceShowThePairingOfTheServingRun) {
    page_says_ok();
    constexpr int k_starts = 6;
    for (int round = 0; round < 6; ++round) {
        // One slot per start, sized beforehand, so every thread writes only its own element and
        // needs no lock.
        std::vector<std::optional<std::string>> got(k_starts);
        std::vector<std::function<void()>> calls;
        for (int i = 0; i < k_starts; ++i)
            calls.emplace_back([&, i] {
                // A failed start leaves its slot empty, which the comparison below then reports as
                // a mismatch.
                if (auto r = plugin_bridge::start_plugin_bridge(app)) got[i] = r->pairing;
            });
        run_all_at_once(calls);
        const auto info = plugin_bridge::read_bridge_info(state);
        ASSERT_TRUE(info.pairing && info.port && info.token) << round;
        for (int i = 0; i < k_starts; ++i) EXPECT_EQ(got[i], info.pairing) << round << " start " << i;
        // start() is not used in this test, so port and token are set from the info. The hello()
        // that follows shows that the pairing on display is one the bridge answers to.
        port = *info.port;
        token = *info.token;
        hello();
        // Each round must begin with a stopped bridge, otherwise the starts would find a run
        // already going.
        run("plugin_bridge_stop");
    }
}

TEST_F(BridgeCommands, RespondAppliesTheSizeRule) {
    start();
    page_says_ok();
    const std::string session = hello();
    // 75,497,472 bytes are 72 MiB. The limit is inclusive: exactly that size passes through
    // unchanged, and one byte more is replaced by an error body.
    for (const std::size_t size : {std::size_t{75'497'472}, std::size_t{75'497'473}}) {
        page_answers([size](const std::string&, const json::Json&) { return std::string(size, 'x'); });
        auto r = rpc(R"({"type":"file.read"})", session);
        // The status is 200 in both cases, so a plugin learns of the oversized reply from the body
        // only.
        EXPECT_EQ(r.status, 200);
        if (size == 75'497'472) {
            EXPECT_EQ(r.body.size(), size);
        } else {
            EXPECT_EQ(r.body, error_body("too_large", "the reply is too large; ask for the file in ranges"));
        }
    }
    // Answering an id that no request waits for is not an error; the command just returns null.
    EXPECT_TRUE(run("plugin_bridge_respond", {{"id", "nope"}, {"body", "x"}}).is_null());
}

using BridgeRpc = BridgeFixture;

TEST_F(BridgeRpc, HelloOpensASessionTheRequestEventsCarry) {
    start();
    std::vector<json::Json> seen;
    std::mutex m;
    page_answers([&](const std::string& body, const json::Json& session) {
        // The lock keeps the list sound whichever thread the responder is called on.
        std::lock_guard lock(m);
        seen.push_back(json::Json{{"body", body}, {"session", session}});
        return std::string(R"({"ok":true,"echo":1})");
    });
    // The first choice for each label is made unusable, so the fallbacks show; the blanks around
    // the title must be trimmed as well.
    auto r = rpc(R"({"type":"hello","plugin":{"name":"  ","id":"com.example.cut"},"document":{"path":")" +
                 std::string(201, 'p') + R"(","title":" Act One "}})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"echo":1})");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    const std::string id = r.headers["x-quillmark-session"];
    ASSERT_TRUE(local_server::is_uuid_v4_text(id)) << id;

    auto list = sessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["plugin"], "com.example.cut");  // name is blank, id next
    EXPECT_EQ(list[0]["document"], "Act One");        // path too long, title next
    // The hello that opens a session is not counted as a call; the two requests below bring the
    // number to 2.
    EXPECT_EQ(list[0]["calls"], 0);
    EXPECT_EQ(list[0]["live"], true);

    // Bodies that are not JSON, or JSON whose type is not a string, go to the page unchanged.
    EXPECT_EQ(rpc("not json at all", id).status, 200);
    EXPECT_EQ(rpc(R"({"type":5,"x":[1,2]})", id).status, 200);
    {
        // The lock is confined to this block. The responder takes the same mutex, so holding it
        // across the next rpc() would keep the page from answering.
        std::lock_guard lock(m);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0]["session"], id);
        EXPECT_EQ(seen[1]["body"], "not json at all");
        EXPECT_EQ(seen[2]["body"], R"({"type":5,"x":[1,2]})");
    }
    EXPECT_EQ(sessions()[0]["calls"], 2);

    // Every hello opens a new session, even one that names an old one.
    const std::string second = rpc(R"({"type":"hello"})", id).headers["x-quillmark-session"];
    EXPECT_NE(second, id);
    EXPECT_EQ(sessions().size(), 2u);
    // The newest session is listed first.
    EXPECT_EQ(sessions()[0]["id"], second);
}

TEST_F(BridgeRpc, RefusalsCarryTheErrorBody) {
    start();
    page_says_ok();
    const std::string id = hello();
    struct Case {
        const char* what;
        HttpReply reply;
        int status;
        std::string body;
    };
    const std::string rpc_url = local_url(port, "/v1/rpc");
    // All the requests are sent while this array is being filled; the loop below only compares. In
    // the UTF-8 case, byte C3 opens a two-byte sequence that 28 cannot continue. The chunk case
    // depends on uploads being off until plugin_bridge_configure turns them on.
    const Case cases[] = {
        {"no token", curl({"-X", "POST", "--data-binary", "{}", rpc_url}), 401,
         error_body("unauthorized", "pair with the code shown in Quillmark")},
        {"web page",
         curl({"-X", "POST", "-H", "Origin: https://evil.example", "-H", "Authorization: Bearer " + token,
               "--data-binary", "{}", rpc_url}),
         403, error_body("unauthorized", "web pages cannot use the plugin bridge")},
        {"no session", rpc(R"({"type":"doc.get"})"), 400, error_body("no_session", "say hello first")},
        {"unknown session", rpc(R"({"type":"doc.get"})", "nope"), 404,
         error_body("no_session", "unknown session; say hello again")},
        {"not UTF-8", rpc("{\"type\":\"\xc3\x28\"}", id), 400, error_body("bad_request", "body is not UTF-8")},
        {"chunks are off", rpc(R"({"type":"asset.put.begin","hash":"h","size":5})", id), 400,
         error_body("unsupported",
                    "chunked uploads are not enabled in this Quillmark; send the file in one asset.put")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what;
        EXPECT_EQ(c.reply.body, c.body) << c.what;
        EXPECT_EQ(c.reply.headers.at("content-type"), "application/json") << c.what;
    }
    // The bridge trims the presented token, so a second space is fine.
    auto spaced = curl({"-X", "POST", "-H", "Authorization: Bearer  " + token, "--data-binary", R"({"type":"hello"})",
                        rpc_url});
    EXPECT_EQ(spaced.status, 200);
    // Without data curl sends a GET: on a known path that is the wrong method, 405, while an
    // unknown path gives 404.
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + token, local_url(port, "/v1/rpc")}).status, 405);
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + token, local_url(port, "/v2/rpc")}).status, 404);
}

TEST_F(BridgeRpc, AForeignHostOrAMissingTokenIsRefusedBeforeTheBody) {
    start();
    page_says_ok();
    const std::string p = std::to_string(port);
    const std::string web_page = error_body("unauthorized", "web pages cannot use the plugin bridge");
    struct Case {
        std::string host;
        int status;
    };
    // The name and the port both have to match: a loopback name with the bridge's own port passes,
    // while a foreign name or the neighbouring port is refused.
    const Case cases[] = {
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"rebound.example:" + p, 403},
        {"127.0.0.1:" + std::to_string(port + 1), 403},
    };
    for (const auto& c : cases) {
        // Only the Host header changes; curl still connects to the bridge's real address.
        const auto r = rpc(R"({"type":"hello"})", std::nullopt, {"-H", "Host: " + c.host});
        EXPECT_EQ(r.status, c.status) << c.host;
        if (c.status == 403) {
            EXPECT_EQ(r.body, web_page) << c.host;
        }
    }
    // Without the token the refusal comes while the body is still unsent.
    RawClient client(port);
    // The header announces 70 MiB and no body follows. A server that wanted the body before
    // checking the token would still be reading when the five seconds are up.
    ASSERT_TRUE(client.send("POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: " +
                            std::to_string(70ull << 20) + "\r\n\r\n"));
    const std::string got = client.read_head(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
    // Only the two accepted hellos reached the page; none of the refused requests did.
    EXPECT_EQ(app.stub().named("plugins://request").size(), 2u);
}

TEST_F(BridgeRpc, PageOutcomes) {
    start();
    page_says_ok();
    const std::string id = hello();
    // The request event itself fails to go out, so the answer is 503 for a page that cannot be
    // reached, as opposed to the 504 below for one that stays silent.
    app.stub().recorder().fail_next(1);
    auto not_ready = rpc(R"({"type":"doc.get"})", id);
    EXPECT_EQ(not_ready.status, 503);
    EXPECT_EQ(not_ready.body, error_body("internal", "Quillmark is not ready"));

    // The event is delivered but never answered, so the request runs into the 300 ms reply wait.
    page_answers([](const std::string&, const json::Json&) { return std::nullopt; });
    auto late = rpc(R"({"type":"doc.get"})", id);
    EXPECT_EQ(late.status, 504);
    EXPECT_EQ(late.body, error_body("internal", "Quillmark did not answer in time"));

    HttpReply reloaded;
    // Earlier requests are already in the record, so the wait below has to look for growth beyond
    // this count.
    const auto before = app.stub().named("plugins://request").size();
    std::thread client([&] { reloaded = rpc(R"({"type":"doc.get"})", id); });
    // The stop must find the request pending: sent any sooner it would meet a request not yet
    // handed to the page, and later than the reply wait it would find a 504 already given.
    ASSERT_TRUE(eventually([&] { return app.stub().named("plugins://request").size() > before; }));
    run("plugin_bridge_stop");
    // Only after the join may this thread read the reply that the client thread writes.
    client.join();
    EXPECT_EQ(reloaded.status, 503);
    EXPECT_EQ(reloaded.body, error_body("internal", "Quillmark reloaded"));
}

using BridgeEvents = BridgeFixture;

TEST_F(BridgeEvents, QueueKeepsTheNewest256) {
    start();
    page_says_ok();
    const std::string id = hello();
    // 257 events are one more than the queue holds, so n = 0 is pushed out and 1 to 256 remain.
    for (int i = 0; i < 257; ++i) run("plugin_bridge_emit", {{"session", id}, {"body", "{\"n\":" + std::to_string(i) + "}"}});
    // With wait=0 the poll returns at once with whatever is queued.
    auto r = poll(id, "?wait=0");
    ASSERT_EQ(r.status, 200);
    const auto doc = json::Json::parse(r.body);
    EXPECT_EQ(doc["ok"], true);
    ASSERT_EQ(doc["events"].size(), 256u);
    EXPECT_EQ(doc["events"][0]["n"], 1);  // the first one pushed was dropped
    EXPECT_EQ(doc["events"][255]["n"], 256);
    // The raw text is checked as well, because parsing would hide the order of "ok" and "events".
    EXPECT_TRUE(r.body.starts_with(R"({"ok":true,"events":[{"n":1},)"));
    // Taken: the queue is empty now.
    EXPECT_EQ(poll(id, "?wait=0").body, R"({"ok":true,"events":[]})");
}

TEST_F(BridgeEvents, EmitWithoutSessionReachesEverySessionAndUnknownIdsNone) {
    start();
    page_says_ok();
    const std::string a = hello(), b = hello();
    // The body is JSON text, so a string event carries its own quotes.
    run("plugin_bridge_emit", {{"body", "\"all\""}});
    // An event for an unknown session is dropped: it shows up in neither queue below.
    run("plugin_bridge_emit", {{"session", "nope"}, {"body", "\"lost\""}});
    run("plugin_bridge_emit", {{"session", b}, {"body", "\"b only\""}});
    EXPECT_EQ(poll(a, "?wait=0").body, R"({"ok":true,"events":["all"]})");
    // Events keep the order in which they were sent, whether meant for all sessions or for one.
    // The query also has wait in second place, where it must still be found.
    EXPECT_EQ(poll(b, "?x=1&wait=0").body, R"({"ok":true,"events":["all","b only"]})");
}

TEST_F(BridgeEvents, OnePushWakesTheLongestWaitingPollOnly) {
    start();
    page_says_ok();
    const std::string id = hello();
    HttpReply first, second;
    // This poll is parked first, which the check on the count makes sure of before the second one
    // starts. Its long wait means that it can only return early by being woken.
    std::thread a([&] { first = poll(id, "?wait=8000"); });
    ASSERT_TRUE(eventually([&] { return waiting_polls(id) == 1; }));
    // The shorter wait bounds the test: this poll gets nothing and returns after 1.5 seconds.
    std::thread b([&] { second = poll(id, "?wait=1500"); });
    ASSERT_TRUE(eventually([&] { return waiting_polls(id) == 2; }));
    run("plugin_bridge_emit", {{"session", id}, {"body", "\"hi\""}});
    a.join();
    EXPECT_EQ(first.body, R"({"ok":true,"events":["hi"]})");
    b.join();  // at its own deadline, with nothing
    EXPECT_EQ(second.body, R"({"ok":true,"events":[]})");
}

TEST_F(BridgeEvents, APushWhileNoPollWaitsIsKeptForTheNext) {
    start();
    page_says_ok();
    const std::string id = hello();
    // Push and take at once: the wake-up stays behind in the notifier.
    run("plugin_bridge_emit", {{"session", id}, {"body", "1"}});
    EXPECT_EQ(poll(id, "?wait=0").body, R"({"ok":true,"events":[1]})");
    // The next poll wakes at once on the kept wake-up, finds nothing, and
    // waits again until a real push arrives.
    HttpReply r;
    std::thread t([&] { r = poll(id, "?wait=8000"); });
    // The second event is sent only once the poll is parked, so it has to wake a waiting poll and
    // is not simply found in the queue.
    ASSERT_TRUE(eventually([&] { return waiting_polls(id) == 1; }));
    run("plugin_bridge_emit", {{"session", id}, {"body", "2"}});
    t.join();
    EXPECT_EQ(r.body, R"({"ok":true,"events":[2]})");
}

TEST_F(BridgeEvents, ManyConcurrentPollsOnManySessions) {
    start();
    page_says_ok();
    constexpr int k_sessions = 12;
    std::vector<std::string> ids;
    for (int i = 0; i < k_sessions; ++i) ids.push_back(hello());
    // Sized before the threads start: each one writes its own element, and the vector must not
    // move while they run.
    std::vector<HttpReply> replies(k_sessions);
    std::vector<std::thread> clients;
    for (int i = 0; i < k_sessions; ++i) clients.emplace_back([&, i] { replies[i] = poll(ids[i], "?wait=10000"); });
    // Every poll has to be parked before the first push, so that each delivery is a wake-up.
    for (int i = 0; i < k_sessions; ++i) ASSERT_TRUE(eventually([&] { return waiting_polls(ids[i]) == 1; }));
    // Counts down from 11 to 0, so the sessions are woken in the reverse of the order in which
    // their polls were started. Each gets its own index as the event, which would expose a
    // delivery to the wrong session.
    for (int i = k_sessions; i-- > 0;) run("plugin_bridge_emit", {{"session", ids[i]}, {"body", std::to_string(i)}});
    for (auto& c : clients) c.join();
    for (int i = 0; i < k_sessions; ++i)
        EXPECT_EQ(replies[i].body, R"({"ok":true,"events":[)" + std::to_string(i) + "]}") << i;
}

TEST_F(BridgeEvents, StopWakesAWaitingPollThatThenFindsItsSessionGone) {
    start();
    page_says_ok();
    const std::string id = hello();
    HttpReply r;
    std::thread t([&] { r = poll(id, "?wait=8000"); });
    ASSERT_TRUE(eventually([&] { return waiting_polls(id) == 1; }));
    // The stop has to end the eight-second wait. The woken poll looks its session up again and
    // answers 404, not an empty list of events.
    run("plugin_bridge_stop");
    t.join();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_body("no_session", "unknown session; say hello again"));
}

TEST_F(BridgeEvents, PollRefusals) {
    start();
    // A poll with no session header and one with an unknown session are told apart, as with rpc.
    // The last request lacks both token and session, and the token is what it is refused for.
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + token, local_url(port, "/v1/events")}).body,
              error_body("no_session", "say hello first"));
    EXPECT_EQ(poll("nope", "?wait=0").status, 404);
    EXPECT_EQ(curl({local_url(port, "/v1/events")}).status, 401);
}

TEST(BridgeWaitParam, FirstWaitItemCappedOrDefault) {
    using std::chrono::milliseconds;
    // A value over the limit is capped, so 999999 gives 30,000, but one that is not a plain number
    // gives the default of 20,000. The very long number falls in the second group, because it does
    // not fit the integer type. With several wait items the first decides, as in "wait=5&wait=9",
    // and the name has to match exactly.
    const std::pair<const char*, long> cases[] = {
        {"", 20'000},           {"wait=0", 0},        {"wait=999999", 30'000}, {"wait=abc", 20'000},
        {"wait=", 20'000},      {"a=1&wait=150", 150}, {"wait=5&wait=9", 5},   {"waited=5", 20'000},
        {"wait=-1", 20'000},    {"wait=12x", 20'000}, {"wait=30000", 30'000},
        {"wait=99999999999999999999999", 20'000},
    };
    for (const auto& [query, ms] : cases) EXPECT_EQ(plugin_bridge::parse_wait_param(query), milliseconds(ms)) << query;
}

TEST(BridgeRequestType, TopLevelStringTypeOfValidJsonOnly) {
    // An empty result stands for every body without a usable type, whether it is broken JSON, not
    // an object, or has a type that is nested or not a string.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"hello"})", "hello"},
        {R"({"a":{"type":"inner"},"type":"outer"})", "outer"},
        {R"({"a":{"type":"inner"}})", ""},
        {R"({"type":5})", ""},
        {R"({"type":"hello","type":7})", ""},  // the last one counts, as for the page
        {R"({"type":"hello",)", ""},            // not JSON
        {R"(["type","hello"])", ""},
        {R"("hello")", ""},
    };
    for (const auto& [text, type] : cases) EXPECT_EQ(plugin_bridge::read_request_type(text), type) << text;
}

// Uses the short timings, so that a session's whole life passes within a test.
class BridgeSweep : public BridgeFixture {
protected:
    BridgeSweep() : BridgeFixture(sweeping_bridge_timings()) {}
};

TEST_F(BridgeSweep, SessionsGoNotLiveThenAway) {
    start();
    page_says_ok();
    const std::string id = hello();
    // The broadcast at hello shows it live.
    bool live_at_hello = false;
    // The payload is the whole list of sessions. Broadcasts are searched and not just the last one
    // read, since sweeps keep adding more.
    for (const auto& e : app.stub().named("plugins://sessions"))
        if (e.payload.size() == 1 && e.payload[0]["id"] == id && e.payload[0]["live"] == true) live_at_hello = true;
    EXPECT_TRUE(live_at_hello);
    // The session is no longer live after 150 ms without a request but must still be listed; the
    // next check waits for its removal at the 400 ms idle limit.
    EXPECT_TRUE(eventually([&] {
        auto l = sessions();
        return l.size() == 1 && l[0]["live"] == false;
    }));
    EXPECT_TRUE(eventually([&] { return sessions().empty(); }));
}

TEST_F(BridgeSweep, SweeperOfAStoppedRunSendsNothingMore) {
    start();
    // The sweep broadcasts at every tick while running.
    const auto at_start = sessions_events();
    // Three more broadcasts show that the sweeper is really running; without that, silence after
    // the stop would prove nothing.
    EXPECT_TRUE(eventually([&] { return sessions_events() >= at_start + 3; }));
    run("plugin_bridge_stop");
    // Counted after the stop has returned, so a broadcast made by the stop itself is not held
    // against the sweeper.
    const auto after_stop = sessions_events();
    std::this_thread::sleep_for(300ms);  // several periods
    EXPECT_EQ(sessions_events(), after_stop);
}

using BridgeUpload = BridgeFixture;

TEST_F(BridgeUpload, NodePluginUploadArrivesAsTheBase64OfTheFile) {
    start();
    run("plugin_bridge_configure", {{"chunks", true}});
    const fs::path file = app.dirs().data / "scene.bin";
    fs::create_directories(file.parent_path());
    {
        // A fixed seed gives the same file in every run.
        std::mt19937 rng(7);
        // 5,000,011 leaves a remainder of 1 when divided by 3, so the Base64 text has to end in
        // padding.
        std::string bytes(5'000'011, '\0');  // not a multiple of 3
        for (auto& c : bytes) c = static_cast<char>(rng());
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the Node client opens it.
        std::ofstream(file, std::ios::binary) << bytes;
    }
    std::string received;
    json::Json request;
    std::mutex m;
    page_answers([&](const std::string& body, const json::Json&) -> std::optional<std::string> {
        // The closing quote is part of the search, so asset.put.begin and the other upload steps
        // do not match. Only the single request put together from the chunks is kept.
        if (body.find("\"type\":\"asset.put\"") == std::string::npos) return std::string(R"({"ok":true})");
        std::lock_guard lock(m);
        received = body;
        request = json::Json::parse(body);
        return std::string(R"({"ok":true,"stored":"scene.bin"})");
    });
    auto client = run_child({"node", std::string(QUILL_BRIDGE_TEST_DIR) + "/upload_client.mjs", std::to_string(port),
                             token, file.string(), "1000000"});
    ASSERT_EQ(client.exit_code, 0) << client.out << client.err;
    const auto seen = json::Json::parse(client.out);
    EXPECT_EQ(seen["status"], 200);
    EXPECT_EQ(seen["body"], R"({"ok":true,"stored":"scene.bin"})");
    // Five chunks of 999,999 bytes make 4,999,995, and the last one carries the remaining 16.
    // 999,999 is a multiple of 3, so a full chunk encodes without padding and the pieces can be
    // joined.
    EXPECT_EQ(seen["chunks"], 6);  // 999,999-byte chunks
    EXPECT_EQ(seen["missing"], json::Json::array());

    // The reference comes from the system's base64 tool, with -w0 for a single unbroken line.
    const auto expected = run_child({"base64", "-w0", file.string()});
    ASSERT_EQ(expected.exit_code, 0);
    std::lock_guard lock(m);
    ASSERT_EQ(request["data"].get<std::string>().size(), expected.out.size());
    // Compared inside EXPECT_TRUE, so that a failure does not print two texts of over six million
    // characters.
    EXPECT_TRUE(request["data"].get<std::string>() == expected.out) << "the data differs from base64 -w0";
    EXPECT_EQ(request["name"], "scene.bin");
    EXPECT_EQ(request["mime"], "application/octet-stream");
    // The page gets the keys in alphabetical order, with data first and type and v at the end.
    EXPECT_TRUE(received.starts_with("{\"data\":\""));
    EXPECT_TRUE(received.ends_with(",\"type\":\"asset.put\",\"v\":1}"));
    // The upload is gone from its session.
    auto sessions_now = state.sessions.lock_or_panic("t");
    for (const auto& [id, s] : *sessions_now) EXPECT_TRUE(s.uploads.empty());
}

TEST_F(BridgeUpload, TurningChunksOffRefusesEvenUploadsInProgress) {
    start();
    page_says_ok();
    run("plugin_bridge_configure", {{"chunks", true}});
    const std::string id = hello();
    // Begins an upload and sends no chunk, so there is something in progress when chunks are
    // turned off.
    auto begin = rpc(R"({"type":"asset.put.begin","hash":"h","size":10})", id);
    ASSERT_EQ(begin.status, 200) << begin.body;
    const std::string upload = json::Json::parse(begin.body)["uploadId"];
    run("plugin_bridge_configure", {{"chunks", false}});
    // The upload exists, but the switch is checked on each request and not only at begin.
    auto refused = rpc(R"({"type":"asset.put.status","uploadId":")" + upload + "\"}", id);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::Json::parse(refused.body)["error"]["code"], "unsupported");
    run("plugin_bridge_configure", {{"chunks", true}});
    auto status = rpc(R"({"type":"asset.put.status","uploadId":")" + upload + "\"}", id);
    EXPECT_EQ(status.status, 200);
    // Turning chunks off did not discard the upload: its id is still known, and its ten bytes make
    // one chunk, number 0, which is still missing.
    EXPECT_EQ(json::Json::parse(status.body)["missing"], json::Json::parse("[0]"));
    // Refusals of the upload handler keep their status and code.
    auto unknown = rpc(R"({"type":"asset.put.end","uploadId":"nope"})", id);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, error_body("bad_request", "unknown upload; begin again"));
    // One byte over the limit of 52,428,800, which is 50 MiB. The declared size alone is enough
    // for the refusal, before any data is sent.
    auto big = rpc(R"({"type":"asset.put.begin","hash":"h","size":52428801})", id);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, error_body("too_large", "a file may be at most 52428800 bytes"));
}

}  // namespace
}  // namespace quill::testing

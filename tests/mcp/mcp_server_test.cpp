// The MCP server against curl: its commands, the discovery file, every
// status it answers, sessions, tool-call counting, event streams and the
// sweep.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "local_server/uuid.hpp"
#include "mcp/mcp_discovery.hpp"
#include "mcp/mcp_server.hpp"
#include "all_at_once.hpp"
#include "mcp_fixture.hpp"
#include "raw_client.hpp"

namespace quill::testing {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned file_mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

const std::string k_echo_answer = R"({"jsonrpc":"2.0","id":1,"result":{}})";

using McpCommands = McpFixture;

TEST_F(McpCommands, InfoStartAgainStopAndRestart) {
    EXPECT_EQ(run("mcp_server_info").dump(), R"({"port":null,"token":null,"available":true})");
    start();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(local_server::is_uuid_v4_text(token)) << token;
    EXPECT_EQ(run("mcp_server_info").dump(),
              R"({"port":)" + std::to_string(port) + R"(,"token":")" + token + R"(","available":true})");

    // A start while running changes nothing.
    const auto again = run("mcp_server_start");
    EXPECT_EQ(again["port"], port);
    EXPECT_EQ(again["token"], token);

    const auto before = sessions_events();
    EXPECT_TRUE(run("mcp_server_stop").is_null());
    EXPECT_TRUE(run("mcp_server_stop").is_null());
    EXPECT_EQ(sessions_events(), before + 2);  // a stop always broadcasts
    EXPECT_EQ(run("mcp_server_info").dump(), R"({"port":null,"token":null,"available":true})");

    const std::uint16_t old_port = port;
    const std::string old_token = token;
    start();
    EXPECT_NE(token, old_token);
    (void)old_port;  // the system may or may not hand out the same port again
    page_answers([](const std::string&) { return k_echo_answer; });
    auto stale = curl({"-X", "POST", "-H", "Authorization: Bearer " + old_token, "--data-binary", k_initialize,
                       local_url(port, "/")});
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(post(k_initialize).status, 200);
}

// The page may start the server from several places at once, and stop it
// while a start is on its way. Whatever the order, the starts that meet a
// run hand out that run, and the discovery file names the run that serves
// or is gone with it: never a port nobody serves any more, which another
// account could bind and so receive what clients send there.
TEST_F(McpCommands, StartsAtOnceAndAStopAmongThemLeaveOneServingRun) {
    page_answers([](const std::string&) { return k_echo_answer; });
    const fs::path file = app.dirs().config / "mcp.json";
    constexpr int k_starts = 6;
    for (int round = 0; round < 12; ++round) {
        const bool with_stop = round % 2 == 1;
        std::vector<std::optional<mcp::McpServerInfo>> got(k_starts);
        std::vector<std::function<void()>> calls;
        for (int i = 0; i < k_starts; ++i)
            calls.emplace_back([&, i] {
                if (auto r = mcp::start_mcp_server(app)) got[i] = *r;
            });
        if (with_stop) calls.emplace_back([&] { mcp::stop_mcp_server(app); });
        run_all_at_once(calls);

        const auto now = mcp::read_mcp_info(state);
        if (!with_stop) {
            ASSERT_TRUE(now.port && now.token) << round;
            for (int i = 0; i < k_starts; ++i) {
                ASSERT_TRUE(got[i]) << round;
                EXPECT_EQ(got[i]->port, now.port) << round << " start " << i;
                EXPECT_EQ(got[i]->token, now.token) << round << " start " << i;
            }
        }
        if (now.port) {
            ASSERT_TRUE(now.token);
            EXPECT_EQ(read_file(file), mcp::mcp_discovery_text(*now.port, *now.token)) << round;
            port = *now.port;
            token = *now.token;
            EXPECT_EQ(post(k_initialize).status, 200) << round;
        } else {
            EXPECT_FALSE(now.token) << round;
            EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << round << ": a file names a stopped server";
        }
        mcp::stop_mcp_server(app);
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << round;
    }
}

TEST_F(McpCommands, DiscoveryFileIsWrittenWholePrivateAndRemovedAtStop) {
    const fs::path file = app.dirs().config / "mcp.json";
    ASSERT_EQ(mcp::mcp_discovery_path(app), file);
    // A file left by an earlier run, readable by everyone.
    fs::create_directories(file.parent_path());
    {
        std::ofstream(file) << R"({"port":1,"token":"old"})";
    }
    ::chmod(file.c_str(), 0644);

    start();
    EXPECT_EQ(read_file(file), R"({"port":)" + std::to_string(port) + R"(,"token":")" + token + R"("})");
    EXPECT_EQ(file_mode(file), 0600u);
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename(), "mcp.json") << "a temporary was left behind";

    run("mcp_server_stop");
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST_F(McpCommands, APlantedLinkIsReplacedNotFollowed) {
    const fs::path file = app.dirs().config / "mcp.json";
    const fs::path victim = app.dirs().data / "victim.txt";
    fs::create_directories(file.parent_path());
    fs::create_directories(victim.parent_path());
    {
        std::ofstream(victim) << "keep me";
    }
    ::chmod(victim.c_str(), 0644);
    fs::create_symlink(victim, file);

    start();
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(file_mode(victim), 0644u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(file_mode(file), 0600u);

    // The same at the end: a link planted while running goes, its target stays.
    fs::remove(file);
    fs::create_symlink(victim, file);
    run("mcp_server_stop");
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(read_file(victim), "keep me");
}

TEST_F(McpCommands, RespondWithUnknownIdChangesNothing) {
    start();
    EXPECT_TRUE(run("mcp_respond", {{"id", "no-such-request"}, {"body", "x"}}).is_null());
    EXPECT_EQ(run("mcp_respond", {{"id", 5}, {"body", "x"}})["error"],
              "invalid args `id` for command `mcp_respond`: invalid type: integer `5`, expected a string");
}

using McpHttp = McpFixture;

struct StatusCase {
    const char* what;
    std::vector<std::string> args;  // curl arguments before the URL
    bool with_token;
    int status;
};

TEST_F(McpHttp, StatusCodesOfTheServerItself) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    const std::string bearer = "Authorization: Bearer " + token;
    const std::string not_utf8 = "{\"x\":\"\xff\"}";
    const std::vector<StatusCase> cases = {
        {"no token", {"-X", "POST", "--data-binary", "{}"}, false, 401},
        {"lower-case scheme", {"-X", "POST", "-H", "Authorization: bearer " + token, "--data-binary", "{}"}, false, 401},
        {"two spaces", {"-X", "POST", "-H", "Authorization: Bearer  " + token, "--data-binary", "{}"}, false, 401},
        {"other scheme", {"-X", "POST", "-H", "Authorization: Basic " + token, "--data-binary", "{}"}, false, 401},
        {"web page", {"-X", "POST", "-H", "Origin: https://evil.example", "--data-binary", "{}"}, true, 403},
        {"null origin", {"-X", "POST", "-H", "Origin: null", "--data-binary", "{}"}, true, 403},
        {"capital host", {"-X", "POST", "-H", "Origin: http://LOCALHOST:1420", "--data-binary", "{}"}, true, 403},
        {"dev server passes", {"-X", "POST", "-H", "Origin: http://localhost:1420", "--data-binary", "{}"}, true, 200},
        {"dev server still needs the token",
         {"-X", "POST", "-H", "Origin: http://localhost:1420", "--data-binary", "{}"},
         false,
         401},
        {"not UTF-8", {"-X", "POST", "--data-binary", not_utf8}, true, 400},
        {"unknown session", {"-X", "POST", "-H", "mcp-session-id: nope", "--data-binary", "{}"}, true, 404},
        {"stream of unknown session",
         {"-H", "Accept: text/event-stream", "-H", "mcp-session-id: nope"},
         true,
         404},
        {"stream without session", {"-H", "Accept: text/event-stream"}, true, 400},
        {"stream without the event-stream type", {"-H", "Accept: application/json", "-H", "mcp-session-id: x"}, true,
         405},
        {"delete without session", {"-X", "DELETE"}, true, 400},
        {"delete unknown session", {"-X", "DELETE", "-H", "mcp-session-id: nope"}, true, 404},
        {"other method", {"-X", "PUT", "--data-binary", "{}"}, true, 405},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        if (c.with_token) args.insert(args.end(), {"-H", bearer});
        args.push_back(local_url(port, "/"));
        const auto r = curl(args);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status != 200) {
            EXPECT_EQ(r.body, "") << c.what;
        }
    }
    EXPECT_EQ(curl({"-H", bearer, local_url(port, "/other")}).status, 404);
}

TEST_F(McpHttp, BodyOverTheLimitIs413) {
    start();
    const fs::path big = app.dirs().data / "big.json";
    fs::create_directories(big.parent_path());
    {
        std::ofstream out(big, std::ios::binary);
        out << std::string(75'497'473, ' ');
    }
    auto r = curl({"-X", "POST", "-H", "Authorization: Bearer " + token, "--data-binary", "@" + big.string(),
                   local_url(port, "/")});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(app.stub().named("mcp://request").size(), 0u);
}

// The head of a POST to "/" with `headers` (each ending in CRLF) and a
// declared body length.
std::string mcp_post_head(std::uint16_t port, const std::string& headers, std::uint64_t length) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n" + headers +
           "\r\n";
}

TEST_F(McpHttp, ARefusedCallerIsAnsweredBeforeItsBodyIsRead) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    constexpr std::uint64_t k_size = 70ull << 20;
    struct Case {
        const char* what;
        std::string headers;
        const char* status_line;
    };
    const Case cases[] = {
        {"no token", "", "HTTP/1.1 401"},
        {"a stale token", "Authorization: Bearer " + local_server::new_uuid_v4() + "\r\n", "HTTP/1.1 401"},
        {"a web page", "Authorization: Bearer " + token + "\r\nOrigin: https://evil.example\r\n", "HTTP/1.1 403"},
    };
    for (const auto& c : cases) {
        const std::uint64_t base_kib = restart_peak_memory();
        RawClient client(port);
        ASSERT_TRUE(client.send(mcp_post_head(port, c.headers, k_size)));
        // The answer comes before a byte of the body was sent ...
        const std::string got = client.read_head(5s);
        EXPECT_TRUE(got.starts_with(c.status_line)) << c.what << ": " << got;
        // ... and the body, sent all the same, is not kept.
        client.send_filler(k_size);
        client.closed_within(10s);
        const std::uint64_t growth_kib = process_status_kib("VmHWM:") - base_kib;
        EXPECT_LT(growth_kib, 16u * 1024) << c.what;
    }
    EXPECT_EQ(app.stub().named("mcp://request").size(), 0u);
}

TEST_F(McpHttp, AForeignHostIsRefusedEvenBeforeTheToken) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;
        bool with_token;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + p, true, 200},
        {"localhost:" + p, true, 200},
        {"rebound.example:" + p, true, 403},  // a page that pointed its own name at 127.0.0.1
        {"rebound.example:" + p, false, 403},
        {"127.0.0.1:" + std::to_string(port + 1), true, 403},
        {"localhost", true, 403},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-X", "POST", "-H", "Host: " + c.host, "--data-binary", k_initialize};
        if (c.with_token) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        args.push_back(local_url(port, "/"));
        const auto r = curl(args);
        EXPECT_EQ(r.status, c.status) << c.host << (c.with_token ? " with" : " without") << " the token";
        if (c.status == 403) {
            EXPECT_EQ(r.body, "") << c.host;
        }
    }
    EXPECT_EQ(app.stub().named("mcp://request").size(), 2u);
}

// The connection cap and the read time-out are settings of the state.
class McpLimitsTest : public McpFixture {
protected:
    McpLimitsTest() : McpFixture(quick_mcp_timings(), local_server::ConnectionLimits{1, 2000ms}) {}
};

TEST_F(McpLimitsTest, TheStatesCapAndTimeOutReachTheServer) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    const std::string call = mcp_post_head(port, "Authorization: Bearer " + token + "\r\n", k_initialize.size()) +
                             k_initialize;
    RawClient first(port);
    ASSERT_TRUE(first.send(call));
    ASSERT_TRUE(first.read_head(5s).starts_with("HTTP/1.1 200"));
    RawClient second(port);  // over the cap of 1: waits
    ASSERT_TRUE(second.send(call));
    EXPECT_EQ(second.read_head(700ms), "");
    first.close();
    EXPECT_TRUE(second.read_head(5s).starts_with("HTTP/1.1 200"));
    second.close();

    RawClient slow(port);
    ASSERT_TRUE(slow.send("POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
    std::string got;
    EXPECT_TRUE(slow.closed_within(6s, &got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
}

TEST_F(McpHttp, PageOutcomes503And504And202) {
    start();
    // The request event cannot be delivered.
    app.stub().recorder().fail_next(1);
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status, 503);

    // The page never answers: 504 after the (shortened) wait.
    page_answers([](const std::string&) { return std::nullopt; });
    auto late = post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(late.status, 504);
    EXPECT_EQ(late.body, "");
    EXPECT_EQ(state.frame.pending.lock_or_panic("t")->size(), 0u);

    // An empty answer is 202 with an empty body.
    page_answers([](const std::string&) { return std::string(); });
    auto accepted = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body, "");
}

TEST_F(McpHttp, StopWhileARequestWaitsAnswers503) {
    start();
    page_answers([](const std::string&) { return std::nullopt; });
    HttpReply waiting;
    std::thread client([&] { waiting = post(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"); });
    ASSERT_TRUE(eventually([&] { return app.stub().named("mcp://request").size() == 1; }));
    run("mcp_server_stop");
    client.join();
    EXPECT_EQ(waiting.status, 503);
}

// The caller is checked once, from the head; a run that ended while the
// body was on its way no longer honours that check.
TEST_F(McpHttp, ARequestAdmittedBeforeAStopIsRefusedAfterIt) {
    for (const bool start_again : {false, true}) {
        start();
        page_answers([](const std::string&) { return k_echo_answer; });
        const std::string body = R"({"jsonrpc":"2.0","id":4,"method":"ping"})";
        RawClient client(port);
        ASSERT_TRUE(client.send(mcp_post_head(port, "Authorization: Bearer " + token + "\r\nExpect: 100-continue\r\n",
                                              body.size())));
        // "100 Continue" comes once the head has been admitted.
        const std::string go_on = client.read_head(5s);
        ASSERT_TRUE(go_on.starts_with("HTTP/1.1 100")) << go_on;
        run("mcp_server_stop");
        if (start_again) start();
        ASSERT_TRUE(client.send(body));
        const std::string got = client.read_head(5s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << (start_again ? "restarted: " : "stopped: ") << got;
        if (!start_again) run("mcp_server_stop");
    }
    EXPECT_EQ(app.stub().named("mcp://request").size(), 0u);
}

using McpSessionsTest = McpFixture;

TEST_F(McpSessionsTest, InitializeOpensASessionNamedByItsClient) {
    start();
    std::vector<json::Json> requests;
    std::mutex m;
    app.stub().set_responder([&](std::string_view event, const shell::Json& p) {
        if (event != "mcp://request") return;
        {
            std::lock_guard lock(m);
            requests.push_back(p);
        }
        run("mcp_respond", {{"id", p["id"]}, {"body", k_echo_answer}});
    });
    auto first = post(k_initialize);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, k_echo_answer);
    EXPECT_EQ(first.headers["content-type"], "application/json");
    const std::string id = first.headers["mcp-session-id"];
    EXPECT_TRUE(local_server::is_uuid_v4_text(id)) << id;
    {
        std::lock_guard lock(m);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["session"], id);
        EXPECT_EQ(requests[0]["body"], k_initialize);  // forwarded as received
    }
    auto list = sessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_EQ(list[0]["client"], "probe");  // trimmed
    EXPECT_EQ(list[0]["version"], "");      // as sent, even empty
    EXPECT_EQ(list[0]["live"], false);
    EXPECT_EQ(list[0]["calls"], 0);
    const auto keys = list[0].dump();
    EXPECT_TRUE(keys.starts_with(R"({"id":)")) << keys;

    // A second initialize from the same client (even naming its session) opens another.
    auto second = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":" "}}})",
                       {"-H", "mcp-session-id: " + id});
    const std::string id2 = second.headers["mcp-session-id"];
    EXPECT_NE(id2, id);
    list = sessions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], id2);  // newest first
    EXPECT_TRUE(list[0]["client"].is_null());
    EXPECT_TRUE(list[0]["version"].is_null());

    // DELETE ends a session.
    auto del = curl({"-X", "DELETE", "-H", "Authorization: Bearer " + token, "-H", "mcp-session-id: " + id,
                     local_url(port, "/")});
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", {"-H", "mcp-session-id: " + id}).status, 404);
}

// Only a JSON object whose method decodes to "initialize" opens a session,
// however its letters are spelled.
TEST_F(McpSessionsTest, WhichMessagesOpenASession) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    struct Case {
        const char* what;
        std::string body;
        bool opens;
    };
    const Case cases[] = {
        {"plain", k_initialize, true},
        {"escaped letters", R"({"jsonrpc":"2.0","id":1,"method":"\u0069nit\u0069alize"})", true},
        {"all escaped", R"({"method":"\u0069\u006e\u0069\u0074\u0069\u0061\u006c\u0069\u007a\u0065","id":1})", true},
        {"another method", R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", false},
        {"the word elsewhere", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"initialize":"initialize"}})", false},
        {"an escape elsewhere", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"t":"\u0069"}})", false},
        {"not JSON", R"({"jsonrpc":"2.0","id":1,"method":"initialize")", false},
        {"a batch", "[" + k_initialize + "]", false},
        // Read no further than the strict reader goes; the page still gets it.
        {"nested too deep", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":)" + std::string(600, '[') +
                                std::string(600, ']') + "}}",
         false},
    };
    for (const auto& c : cases) {
        const std::size_t before = sessions().size();
        const auto reply = post(c.body);
        EXPECT_EQ(reply.status, 200) << c.what;
        EXPECT_EQ(reply.headers.count("mcp-session-id"), c.opens ? 1u : 0u) << c.what;
        EXPECT_EQ(sessions().size(), before + (c.opens ? 1 : 0)) << c.what;
    }
}

TEST_F(McpSessionsTest, ToolCallsAreCountedByTextWithASessionOnly) {
    start();
    std::vector<json::Json> sessions_seen;
    std::mutex m;
    app.stub().set_responder([&](std::string_view event, const shell::Json& p) {
        if (event != "mcp://request") return;
        {
            std::lock_guard lock(m);
            sessions_seen.push_back(p["session"]);
        }
        run("mcp_respond", {{"id", p["id"]}, {"body", k_echo_answer}});
    });
    const std::string id = post(k_initialize).headers["mcp-session-id"];
    const std::vector<std::string> with = {"-H", "mcp-session-id: " + id};
    const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo"}})";
    EXPECT_EQ(post(call, with).status, 200);
    EXPECT_EQ(post(call, with).status, 200);
    // Another method that carries the string "tools/call" counts too.
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":8,"method":"x","params":{"m":"tools/call"}})", with).status, 200);
    // tools/call without the quotes of a JSON string does not.
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":9,"method":"tools/callx"})", with).status, 200);
    // Without a session header: forwarded with a null session, counted nowhere.
    EXPECT_EQ(post(call).status, 200);
    auto list = sessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["calls"], 3);
    std::lock_guard lock(m);
    ASSERT_EQ(sessions_seen.size(), 6u);
    EXPECT_EQ(sessions_seen[1], id);
    EXPECT_TRUE(sessions_seen[5].is_null());
}

class McpSweep : public McpFixture {
protected:
    McpSweep() : McpFixture(sweeping_mcp_timings()) {}
};

TEST_F(McpSweep, StreamKeepsTheSessionLiveAndOutlivesItsEnd) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    const std::string id = post(k_initialize).headers["mcp-session-id"];

    const std::uint64_t sessions_at_open = sessions()[0]["lastSeenAt"];
    HttpReply stream;
    std::thread client([&] {
        stream = curl({"-N", "--max-time", "2", "-H", "Authorization: Bearer " + token, "-H",
                       "Accept: application/json, text/event-stream", "-H", "mcp-session-id: " + id,
                       local_url(port, "/")});
    });
    ASSERT_TRUE(eventually([&] {
        auto l = sessions();
        return l.size() == 1 && l[0]["live"] == true;
    }));
    // Live sessions are not swept, however long they are idle.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(sessions().size(), 1u);
    client.join();
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.headers["content-type"], "text/event-stream");
    // Keep-alive comments only, several of them at the shortened period.
    ASSERT_GE(stream.body.size(), 6u);
    EXPECT_EQ(stream.body.find_first_not_of(":\n"), std::string::npos) << stream.body;
    EXPECT_EQ(stream.body.substr(0, 3), ":\n\n");
    // Its only stream closed: the session stays, no longer live (as the
    // broadcast at the stream's end shows), until the idle sweep takes it (a
    // client may reopen its stream meanwhile).
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : app.stub().named("mcp://sessions"))
            if (e.payload.size() == 1 && e.payload[0]["id"] == id && e.payload[0]["live"] == false &&
                e.payload[0]["lastSeenAt"] > sessions_at_open)
                return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return sessions().empty(); }));
}

TEST_F(McpSessionsTest, TheSessionsBroadcastComesOncePerMainLoopTurn) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    app.hold_main_thread();
    const auto before = sessions_events();
    const std::string id = post(k_initialize).headers["mcp-session-id"];
    ASSERT_FALSE(id.empty());
    const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})";
    for (int i = 0; i < 5; ++i) ASSERT_EQ(post(call, {"-H", "mcp-session-id: " + id}).status, 200);
    // Six changes while the main loop did not turn: nothing sent yet, one
    // broadcast queued, and it carries the list as it is when it runs.
    EXPECT_EQ(sessions_events(), before);
    EXPECT_EQ(app.run_main_turn(), 1u);
    ASSERT_EQ(sessions_events(), before + 1);
    const auto last = app.stub().named("mcp://sessions").back().payload;
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["id"], id);
    EXPECT_EQ(last[0]["calls"], 5);
    // Nothing changed since: nothing more is queued.
    EXPECT_EQ(app.run_main_turn(), 0u);
    // The next change queues the next broadcast (once the gap after the
    // last one has passed).
    ASSERT_EQ(curl({"-X", "DELETE", "-H", "Authorization: Bearer " + token, "-H", "mcp-session-id: " + id,
                    local_url(port, "/")})
                  .status,
              200);
    std::size_t ran = 0;
    EXPECT_TRUE(eventually([&] { return (ran += app.run_main_turn()) > 0; }));
    EXPECT_EQ(ran, 1u);
    ASSERT_EQ(sessions_events(), before + 2);
    EXPECT_EQ(app.stub().named("mcp://sessions").back().payload.dump(), "[]");
}

// A gap long enough that a burst of messages falls within a few of them.
class McpSessionsGapTest : public McpFixture {
protected:
    McpSessionsGapTest() : McpFixture(gap_timings()) {}
    static mcp::McpTimings gap_timings() {
        mcp::McpTimings t = quick_mcp_timings();
        t.sessions_gap = 300ms;
        return t;
    }
};

TEST_F(McpSessionsGapTest, BroadcastsAfterChangesKeepTheirGapAndEndWithTheLatestList) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    const auto before = sessions_events();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string id = post(k_initialize).headers["mcp-session-id"];
    const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})";
    for (int i = 0; i < 10; ++i) ASSERT_EQ(post(call, {"-H", "mcp-session-id: " + id}).status, 200);
    const auto burst = std::chrono::steady_clock::now() - t0;
    // The last broadcast carries the last change ...
    EXPECT_TRUE(eventually([&] {
        const auto events = app.stub().named("mcp://sessions");
        const auto& last = events.back().payload;
        return last.size() == 1 && last[0]["calls"] == 10;
    }));
    // ... and the eleven changes took no more broadcasts than the gap allows.
    const auto sent = sessions_events() - before;
    EXPECT_LE(sent, static_cast<std::size_t>(burst / 300ms) + 2) << sent << " in " << burst.count() << " ns";
    // A loaded machine can spread the ten calls over more than ten gaps, and
    // then one broadcast per change is right; a burst within a few gaps must
    // have been coalesced.
    if (burst < 8 * 300ms) {
        EXPECT_LT(sent, 11u);
    }
}

TEST_F(McpSessionsTest, StopEndsOpenStreams) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    const std::string id = post(k_initialize).headers["mcp-session-id"];
    HttpReply stream;
    std::thread client([&] {
        stream = curl({"-N", "--max-time", "20", "-H", "Authorization: Bearer " + token, "-H",
                       "Accept: text/event-stream", "-H", "mcp-session-id: " + id, local_url(port, "/")});
    });
    ASSERT_TRUE(eventually([&] {
        auto l = sessions();
        return l.size() == 1 && l[0]["live"] == true;
    }));
    run("mcp_server_stop");
    client.join();  // ends within one keep-alive period, well before curl's limit
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.curl_exit, 0) << stream.curl_err;  // a clean end of the chunked body
}

TEST_F(McpSweep, IdleSessionsWithoutStreamsAreSwept) {
    start();
    page_answers([](const std::string&) { return k_echo_answer; });
    post(k_initialize);
    ASSERT_EQ(sessions().size(), 1u);
    const auto before = sessions_events();
    EXPECT_TRUE(eventually([&] { return sessions().empty(); }));
    EXPECT_TRUE(eventually([&] { return sessions_events() > before; }));
    const auto last = app.stub().named("mcp://sessions").back();
    EXPECT_EQ(last.payload.dump(), "[]");
}

}  // namespace
}  // namespace quill::testing

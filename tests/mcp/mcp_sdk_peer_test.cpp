// The official MCP TypeScript SDK client (pinned in tests/peer/mcp) against
// the real server, with a page stub that answers initialize, tools/list and
// tools/call the way the page does.
#include <filesystem>
#include <iostream>

#include "mcp_fixture.hpp"

namespace quill::testing {
namespace {
using namespace std::chrono_literals;

mcp::McpTimings sdk_timings() {
    mcp::McpTimings t;
    t.reply_wait = 10s;
    t.sweep_period = 1s;
    t.keepalive = 200ms;
    return t;
}

// The page's side of the protocol: the server hands every message over
// unchanged and sends back whatever text the page gives.
std::optional<std::string> page_protocol(const std::string& body) {
    const auto msg = json::Json::parse(body);
    const std::string method = msg.value("method", "");
    if (!msg.contains("id")) return std::string();  // a notification: 202
    json::Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (method == "initialize") {
        reply["result"] = {{"protocolVersion", msg["params"]["protocolVersion"]},
                           {"capabilities", {{"tools", json::Json::object()}}},
                           {"serverInfo", {{"name", "quillmark-page-stub"}, {"version", "0.0.1"}}}};
    } else if (method == "tools/list") {
        reply["result"] = {
            {"tools",
             json::Json::array({{{"name", "echo"},
                                 {"description", "Says the text back"},
                                 {"inputSchema",
                                  {{"type", "object"},
                                   {"properties", {{"text", {{"type", "string"}}}}},
                                   {"required", json::Json::array({"text"})}}}}})}};
    } else if (method == "tools/call") {
        reply["result"] = {
            {"content", json::Json::array({{{"type", "text"}, {"text", msg["params"]["arguments"]["text"]}}})}};
    } else {
        reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    return reply.dump();
}

class McpSdkPeer : public McpFixture {
protected:
    McpSdkPeer() : McpFixture(sdk_timings()) {}

    json::Json node(std::vector<std::string> args) {
        std::vector<std::string> argv = {"node", std::string(QUILL_MCP_PEER_DIR) + "/sdk_client.mjs"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_child(argv);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto nl = r.out.find('\n');
        auto parsed = json::Json::parse(r.out.substr(0, nl), nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << r.out << r.err;
        return parsed;
    }
    std::string config_dir() const { return app.dirs().config.string(); }
};

TEST_F(McpSdkPeer, InitializeListCallDeleteThenRestartRefusesTheOldSession) {
    ASSERT_TRUE(std::filesystem::exists(std::string(QUILL_MCP_PEER_DIR) + "/node_modules/@modelcontextprotocol/sdk"))
        << "run scripts/setup.sh to install the pinned MCP client";
    start();
    page_answers(page_protocol);

    const auto seen = node({"session", config_dir()});
    EXPECT_EQ(seen["port"], port);
    EXPECT_EQ(seen["server"]["name"], "quillmark-page-stub");
    EXPECT_EQ(seen["tools"], json::Json::array({"echo"}));
    EXPECT_EQ(seen["callText"], "hello from the peer");
    EXPECT_TRUE(seen["sessionAfterDelete"].is_null());
    EXPECT_EQ(seen["errors"], json::Json::array()) << seen.dump();
    const std::string session = seen["sessionId"];
    ASSERT_FALSE(session.empty());

    // The server saw the client by name, its calls, and the delete.
    bool named = false, counted = false;
    for (const auto& e : app.stub().named("mcp://sessions"))
        for (const auto& s : e.payload) {
            if (s["id"] == session && s["client"] == "quillmark-peer-test") named = true;
            if (s["id"] == session && s["calls"] == 1) counted = true;
        }
    EXPECT_TRUE(named);
    EXPECT_TRUE(counted);
    EXPECT_TRUE(eventually([&] { return sessions().empty(); }));

    // Restart: new port and token in mcp.json; the old ones are refused.
    const std::string old_token = token;
    run("mcp_server_stop");
    start();
    page_answers(page_protocol);
    const auto stale = node({"stale", config_dir(), session, old_token});
    EXPECT_EQ(stale["port"], port);
    EXPECT_EQ(stale["oldToken"]["status"], 401) << stale.dump();
    EXPECT_EQ(stale["oldSession"]["status"], 404) << stale.dump();
}

// The client reopens its event stream after a network fault, with the same
// session id. Ending a session with its last stream would make that reopen
// (and every later call) fail with 404; a session therefore outlives its
// streams until it is deleted or idle for the sweep.
TEST_F(McpSdkPeer, SessionSurvivesACutEventStream) {
    start();
    page_answers(page_protocol);
    const auto seen = node({"reconnect", config_dir()});
    std::cout << "reconnect evidence: " << seen.dump() << "\n";
    EXPECT_EQ(seen["streamsOpened"], 1) << seen.dump();
    EXPECT_GE(seen["streamsOpenedAfterCut"].get<int>(), 2) << "the client did not reopen its stream: " << seen.dump();
    EXPECT_EQ(seen["callAfterCut"], "after the cut") << seen.dump();
}

}  // namespace
}  // namespace quill::testing

// A running MCP server over a stub page, for the curl and SDK tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "command_harness.hpp"
#include "curl_client.hpp"
#include "mcp/mcp_commands.hpp"
#include "mcp/mcp_state.hpp"
#include "page_stub.hpp"

namespace quill::testing {

// A short wait for the page and frequent keep-alives; sessions are swept
// at the usual pace, so a slow machine does not lose them mid-test.
inline mcp::McpTimings quick_mcp_timings() {
    mcp::McpTimings t;
    t.reply_wait = std::chrono::milliseconds(300);
    t.keepalive = std::chrono::milliseconds(100);
    return t;
}

// Sessions without streams go about a second after they were last seen.
inline mcp::McpTimings sweeping_mcp_timings() {
    mcp::McpTimings t = quick_mcp_timings();
    t.sweep_period = std::chrono::milliseconds(40);
    t.idle_limit = std::chrono::milliseconds(1000);
    return t;
}

class McpFixture : public ::testing::Test {
protected:
    explicit McpFixture(mcp::McpTimings timings = quick_mcp_timings(), local_server::ConnectionLimits limits = {})
        : app(leaked_stub_app("mcp")), state(app.manage(std::make_shared<mcp::McpState>(timings, limits))), harness(app) {}
    ~McpFixture() override { run("mcp_server_stop"); }

    json::Json run(const std::string& command, json::Json args = json::Json::object()) {
        auto call = harness.call(command, std::move(args));
        using Fn = commands::CommandResult (*)(commands::CommandCall&);
        static const std::map<std::string, Fn> table = {
            {"mcp_server_start", commands::mcp_server_start}, {"mcp_server_stop", commands::mcp_server_stop},
            {"mcp_server_info", commands::mcp_server_info},   {"mcp_sessions", commands::mcp_sessions},
            {"mcp_respond", commands::mcp_respond}};
        auto r = table.at(command)(call);
        if (!r) return json::Json{{"error", r.error()}};
        return std::get<json::Json>(r->value);
    }

    // Starts the server; the port and token it reports.
    void start() {
        const auto info = run("mcp_server_start");
        ASSERT_TRUE(info["port"].is_number()) << info.dump();
        port = info["port"].get<std::uint16_t>();
        token = info["token"].get<std::string>();
    }

    // The page answers each request with what `page` returns for the
    // JSON-RPC text; none leaves it unanswered.
    void page_answers(std::function<std::optional<std::string>(const std::string& body)> page) {
        app.stub().set_responder([this, page](std::string_view event, const shell::Json& payload) {
            if (event != "mcp://request") return;
            auto text = page(payload["body"].get<std::string>());
            if (!text) return;
            run("mcp_respond", json::Json{{"id", payload["id"]}, {"body", *text}});
        });
    }

    std::vector<std::string> auth() const { return {"-H", "Authorization: Bearer " + token}; }

    HttpReply post(const std::string& body, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
        for (auto& a : auth()) args.push_back(a);
        for (auto& a : extra) args.push_back(a);
        args.push_back(local_url(port, "/"));
        return curl(args);
    }

    json::Json sessions() { return run("mcp_sessions"); }
    std::size_t sessions_events() { return app.stub().named("mcp://sessions").size(); }

    StubPageApp& app;
    mcp::McpState& state;
    CommandHarness harness;
    std::uint16_t port = 0;
    std::string token;
};

inline const std::string k_initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"  probe  ","version":""}}})";

}  // namespace quill::testing

// A running plugin bridge over a stub page, for the curl and Node tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "command_harness.hpp"
#include "curl_client.hpp"
#include "page_stub.hpp"
#include "plugin_bridge/plugin_bridge_commands.hpp"
#include "plugin_bridge/plugin_bridge_state.hpp"

namespace quill::testing {

// A short wait for the page; the sweep keeps its own pace (its broadcasts
// would otherwise interleave with the events a test counts).
inline plugin_bridge::BridgeTimings quick_bridge_timings() {
    plugin_bridge::BridgeTimings t;
    // A test with a silent page has to sit out this whole wait, so it is kept short; the other
    // timings stay at their defaults.
    t.reply_wait = std::chrono::milliseconds(300);
    return t;
}

// Sessions that go idle, not live and away within a fraction of a second.
inline plugin_bridge::BridgeTimings sweeping_bridge_timings() {
    plugin_bridge::BridgeTimings t = quick_bridge_timings();
    // The order of the three values matters: a session stops being live at 150 ms and is removed
    // at 400 ms, which leaves about 250 ms, or six sweeps, in which a test can see it listed but
    // not live.
    t.sweep_period = std::chrono::milliseconds(40);
    t.idle_limit = std::chrono::milliseconds(400);
    t.live_window = std::chrono::milliseconds(150);
    return t;
}

class BridgeFixture : public ::testing::Test {
protected:
    explicit BridgeFixture(plugin_bridge::BridgeTimings timings = quick_bridge_timings())
        : app(leaked_stub_app("bridge")),
          state(app.manage(std::make_shared<plugin_bridge::PluginBridgeState>(timings))),
          harness(app) {}
    // Stops the bridge even when a failed ASSERT ended the test early. The members are still alive
    // in the destructor body, so run() can use the harness.
    ~BridgeFixture() override { run("plugin_bridge_stop"); }

    json::Json run(const std::string& command, json::Json args = json::Json::object()) {
        auto call = harness.call(command, std::move(args));
        using Fn = commands::CommandResult (*)(commands::CommandCall&);
        // A command missing from this table makes at() throw, so a new command has to be added
        // here before a test can run it.
        static const std::map<std::string, Fn> table = {
            {"plugin_bridge_start", commands::plugin_bridge_start},
            {"plugin_bridge_stop", commands::plugin_bridge_stop},
            {"plugin_bridge_info", commands::plugin_bridge_info},
            {"plugin_bridge_sessions", commands::plugin_bridge_sessions},
            {"plugin_bridge_respond", commands::plugin_bridge_respond},
            {"plugin_bridge_emit", commands::plugin_bridge_emit},
            {"plugin_bridge_configure", commands::plugin_bridge_configure}};
        auto r = table.at(command)(call);
        // A refusal comes back as an object with an "error" field and does not fail the test by
        // itself; the caller has to look.
        if (!r) return json::Json{{"error", r.error()}};
        return std::get<json::Json>(r->value);
    }

    void start() {
        const auto info = run("plugin_bridge_start");
        // A failing ASSERT leaves only start(), not the test that called it.
        ASSERT_TRUE(info["port"].is_number()) << info.dump();
        port = info["port"].get<std::uint16_t>();
        token = info["token"].get<std::string>();
    }

    // The page answers each request with what `page` returns for its body
    // (and session); none leaves it unanswered.
    void page_answers(std::function<std::optional<std::string>(const std::string& body, const json::Json& session)> page) {
        // The lambda keeps its own copy of page, since it is called long after page_answers has
        // returned.
        app.stub().set_responder([this, page](std::string_view event, const shell::Json& payload) {
            if (event != "plugins://request") return;
            auto text = page(payload["body"].get<std::string>(), payload["session"]);
            if (!text) return;
            // The id from the event is sent back, because it is what ties this answer to the
            // waiting request.
            run("plugin_bridge_respond", json::Json{{"id", payload["id"]}, {"body", *text}});
        });
    }
    void page_says_ok() {
        page_answers([](const std::string&, const json::Json&) { return std::string(R"({"ok":true})"); });
    }

    HttpReply rpc(const std::string& body, std::optional<std::string> session = std::nullopt,
                  std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-X", "POST", "-H", "Authorization: Bearer " + token, "--data-binary", body};
        if (session) args.insert(args.end(), {"-H", "x-quillmark-session: " + *session});
        // Extra curl arguments go after the standard headers and before the address, so a test can
        // add a header such as Host.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(local_url(port, "/v1/rpc"));
        return curl(args);
    }
    HttpReply poll(const std::string& session, const std::string& query) {
        // The query is appended as it is, so callers write its leading "?" themselves.
        return curl({"-H", "Authorization: Bearer " + token, "-H", "x-quillmark-session: " + session,
                     local_url(port, "/v1/events" + query)});
    }
    std::string hello(const std::string& body = R"({"type":"hello"})") {
        auto r = rpc(body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.headers["x-quillmark-session"];
    }
    // Counts the polls parked on the session's notifier, 0 for an unknown session. Tests wait on
    // this number before they push, since a started client thread says nothing about whether its
    // request has arrived.
    std::size_t waiting_polls(const std::string& session) {
        auto sessions = state.sessions.lock_or_panic("t");
        auto it = sessions->find(session);
        return it == sessions->end() ? 0 : it->second.notifier->waiting();
    }
    json::Json sessions() { return run("plugin_bridge_sessions"); }
    std::size_t sessions_events() { return app.stub().named("plugins://sessions").size(); }

    // state is initialised through app, and harness takes app too, so app has to stay the first of
    // the three.
    StubPageApp& app;
    plugin_bridge::PluginBridgeState& state;
    CommandHarness harness;
    std::uint16_t port = 0;
    std::string token;
};

inline std::string error_body(const std::string& code, const std::string& message) {
    // Tests compare whole bodies as text, so the key order here matters: error before ok, code
    // before message. Both arguments are inserted unescaped and must not contain quotes or
    // backslashes.
    return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("},"ok":false})";
}

}  // namespace quill::testing

// MCP sessions: how they read to the page, how an initialize message names
// its client, and the bookkeeping of streams and idle sessions.
//
// Functions that take the state lock its sessions briefly; none waits or
// emits while holding the lock. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/strict_json.hpp"
#include "mcp/mcp_state.hpp"
#include "shell/app_handle.hpp"

namespace quill::mcp {

struct McpSessionInfo {
    std::string id;
    std::optional<std::string> client;
    std::optional<std::string> version;
    std::uint64_t connected_at = 0;
    std::uint64_t last_seen_at = 0;  // now_ms minus the time since last seen, not below 0
    bool live = false;               // at least one stream open
    std::uint64_t calls = 0;

    static constexpr std::string_view json_name = "McpSessionInfo";
    static constexpr auto json_fields = std::make_tuple(
        json::field("id", &McpSessionInfo::id), json::field("client", &McpSessionInfo::client),
        json::field("version", &McpSessionInfo::version), json::field("connectedAt", &McpSessionInfo::connected_at),
        json::field("lastSeenAt", &McpSessionInfo::last_seen_at), json::field("live", &McpSessionInfo::live),
        json::field("calls", &McpSessionInfo::calls));
};

using McpSessions = std::map<std::string, McpSession, std::less<>>;

McpSessionInfo to_mcp_session_info(const std::string& id, const McpSession& session, std::uint64_t now_ms,
                                   std::chrono::steady_clock::time_point now);

// Newest `connectedAt` first.
std::vector<McpSessionInfo> list_mcp_sessions(const McpSessions& sessions);

// Broadcasts "mcp://sessions" with the current list, at once and always
// (the start and stop sequences); a failed broadcast is ignored.
void emit_mcp_sessions(shell::AppHandle& app, McpState& state);

// Tells the page that the sessions changed. Unless a broadcast is on its
// way already, one is queued on the main thread, at once or, when the last
// one ran less than `sessions_gap` ago, once that much time has passed; it
// sends the list as it is when it runs. So the changes of a busy client
// (every message is one) reach the page as one event per main-loop turn at
// most and no more often than the gap allows, and the page always ends up
// with the latest list.
void mcp_sessions_changed(shell::AppHandle& app, McpState& state);

// The client named by an initialize message; none when `text` is not one
// (not JSON, another method, a batch).
struct InitializeClient {
    std::optional<std::string> client;
    std::optional<std::string> version;
};
std::optional<InitializeClient> read_initialize_client(std::string_view text);

// Whether the text holds the JSON string "tools/call" anywhere (the method
// is not parsed for counting).
bool mentions_tool_call(std::string_view text);

// Removes sessions without streams last seen `idle_limit` or more ago;
// announces the change when their number changed.
void sweep_mcp_sessions(shell::AppHandle& app, McpState& state);

// One event stream of `id` ended: streams - 1 (not below 0), last seen now,
// then the change is announced. The session stays when it has no stream
// left: a client reopens its stream after a network fault with the same
// session id, so the session goes only by DELETE, by the idle sweep, or with
// the server. A session that no longer exists changes nothing and announces
// nothing.
void close_mcp_stream(shell::AppHandle& app, McpState& state, const std::string& id);

}  // namespace quill::mcp

// Plugin sessions as the page sees them, the hello labels, the info record
// with its pairing code, and the sweep of idle sessions and uploads.
//
// Functions that take the state lock its sessions briefly and never emit
// while holding it. Thread-safe.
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
#include "plugin_bridge/plugin_bridge_state.hpp"
#include "shell/app_handle.hpp"

namespace quill::plugin_bridge {

struct PluginSessionInfo {
    std::string id;
    std::optional<std::string> plugin;
    std::optional<std::string> document;
    std::uint64_t connected_at = 0;
    std::uint64_t last_seen_at = 0;  // now_ms minus the time since last seen, not below 0
    bool live = false;               // seen within the live window (45 s)
    std::uint64_t calls = 0;

    static constexpr std::string_view json_name = "PluginSessionInfo";
    static constexpr auto json_fields = std::make_tuple(
        json::field("id", &PluginSessionInfo::id), json::field("plugin", &PluginSessionInfo::plugin),
        json::field("document", &PluginSessionInfo::document),
        json::field("connectedAt", &PluginSessionInfo::connected_at),
        json::field("lastSeenAt", &PluginSessionInfo::last_seen_at), json::field("live", &PluginSessionInfo::live),
        json::field("calls", &PluginSessionInfo::calls));
};

struct PluginBridgeInfo {
    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
    std::optional<std::string> pairing;  // while running with a token
    bool available = true;

    static constexpr std::string_view json_name = "PluginBridgeInfo";
    static constexpr auto json_fields = std::make_tuple(
        json::field("port", &PluginBridgeInfo::port), json::field("token", &PluginBridgeInfo::token),
        json::field("pairing", &PluginBridgeInfo::pairing), json::field("available", &PluginBridgeInfo::available));
};

using PluginSessions = std::map<std::string, PluginSession, std::less<>>;

// "QMS1-<port>-<token>": the plugin splits it at the first two hyphens.
std::string format_pairing_code(std::uint16_t port, std::string_view token);

// Port, then token, as stored; the pairing code when both are present.
PluginBridgeInfo read_bridge_info(PluginBridgeState& state);

PluginSessionInfo to_plugin_session_info(const std::string& id, const PluginSession& s, std::uint64_t now_ms,
                                         std::chrono::steady_clock::time_point now,
                                         std::chrono::milliseconds live_window);

// Newest `connectedAt` first.
std::vector<PluginSessionInfo> list_plugin_sessions(const PluginSessions& sessions,
                                                    std::chrono::milliseconds live_window);

// Broadcasts "plugins://sessions"; a failed broadcast is ignored.
void emit_plugin_sessions(shell::AppHandle& app, PluginBridgeState& state);

// The labels of a hello: plugin.name else plugin.id; document.path else
// document.title; each a string of 1 to 200 bytes once trimmed.
struct HelloLabels {
    std::optional<std::string> plugin;
    std::optional<std::string> document;
};
HelloLabels read_hello_labels(const json::Json& hello);

// Removes sessions idle `idle_limit` or more, drops idle uploads of the
// rest, then always broadcasts the list.
void sweep_plugin_bridge(shell::AppHandle& app, PluginBridgeState& state);

// Pushes `body` onto the queue of `session` (every session when none),
// dropping the oldest text of a full queue, and wakes one poll of each.
void push_plugin_event(PluginBridgeState& state, const std::optional<std::string>& session, const std::string& body);

}  // namespace quill::plugin_bridge

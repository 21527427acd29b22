#include "mcp_sessions.hpp"

#include <algorithm>

#include "core/time.hpp"
#include "local_server/json_scan.hpp"
#include "local_server/text.hpp"

namespace quill {
using Clock = std::chrono::steady_clock;

McpSessionInfo to_mcp_session_info(const std::string& id, const McpSession& s, std::uint64_t now_ms,
                                   Clock::time_point now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_seen).count();
    const std::uint64_t since = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    return McpSessionInfo{id, s.client, s.version, s.connected_at, now_ms > since ? now_ms - since : 0,
                          s.streams > 0, s.calls};
}

std::vector<McpSessionInfo> list_mcp_sessions(const McpSessions& sessions) {
    const std::uint64_t wall = now_ms();
    const auto now = Clock::now();
    std::vector<McpSessionInfo> out;
    out.reserve(sessions.size());
    for (const auto& [id, s] : sessions) out.push_back(to_mcp_session_info(id, s, wall, now));
    std::stable_sort(out.begin(), out.end(),
                     [](const McpSessionInfo& a, const McpSessionInfo& b) { return a.connected_at > b.connected_at; });
    return out;
}

void emit_mcp_sessions(shell::AppHandle& app, McpState& state) {
    std::vector<McpSessionInfo> list;
    {
        auto sessions = state.sessions.lock_or_panic(McpState::sessions_lock);
        list = list_mcp_sessions(*sessions);
    }
    app.events().emit_all("mcp://sessions", json::encode(list));
}

std::optional<InitializeClient> read_initialize_client(std::string_view text) {
    // Every message passes here, some of them large: only the members that
    // matter are decoded.
    const auto scan = local_server::scan_json(text);
    if (!scan || !scan->is_object) return std::nullopt;
    const auto method = scan->member("method");
    if (!method || local_server::decode_json_string(*method) != "initialize") return std::nullopt;
    InitializeClient out;
    const auto raw_params = scan->member("params");
    if (!raw_params) return out;
    const auto params = json::Json::parse(*raw_params, nullptr, false);
    if (!params.is_object()) return out;
    const auto info = params.find("clientInfo");
    if (info == params.end() || !info->is_object()) return out;
    if (const auto name = info->find("name"); name != info->end() && name->is_string()) {
        const auto trimmed = local_server::trim_whitespace(name->get_ref<const std::string&>());
        if (!trimmed.empty()) out.client = std::string(trimmed);
    }
    if (const auto version = info->find("version"); version != info->end() && version->is_string())
        out.version = version->get<std::string>();
    return out;
}

bool mentions_tool_call(std::string_view text) { return text.find("\"tools/call\"") != std::string_view::npos; }

void sweep_mcp_sessions(shell::AppHandle& app, McpState& state) {
    bool changed = false;
    {
        const auto now = Clock::now();
        auto sessions = state.sessions.lock_or_panic(McpState::sessions_lock);
        const std::size_t before = sessions->size();
        std::erase_if(*sessions, [&](const auto& entry) {
            return entry.second.streams == 0 && now - entry.second.last_seen >= state.timings.idle_limit;
        });
        changed = sessions->size() != before;
    }
    if (changed) emit_mcp_sessions(app, state);
}

void close_mcp_stream(shell::AppHandle& app, McpState& state, const std::string& id) {
    {
        auto sessions = state.sessions.lock_or_panic(McpState::sessions_lock);
        auto it = sessions->find(id);
        if (it == sessions->end()) return;
        if (it->second.streams > 0) --it->second.streams;
        it->second.last_seen = Clock::now();
    }
    emit_mcp_sessions(app, state);
}

}  // namespace quill

#include "mcp_sessions.hpp"

#include <algorithm>

#include "core/runtime.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "local_server/json_scan.hpp"
#include "local_server/text.hpp"

namespace quill::mcp {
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

namespace {

std::vector<McpSessionInfo> current_list(McpState& state) {
    auto sessions = state.sessions.lock_or_panic(McpState::sessions_lock);
    return list_mcp_sessions(*sessions);
}

}  // namespace

void emit_mcp_sessions(shell::AppHandle& app, McpState& state) {
    app.events().emit_all("mcp://sessions", json::encode(current_list(state)));
}

void mcp_sessions_changed(shell::AppHandle& app, McpState& state) {
    if (state.sessions_broadcast_queued.exchange(true)) return;  // the queued one will see this change
    auto send = [&app, &state] {
        app.run_on_main_thread([&app, &state] {
            // Cleared before the list is read: a change after this point
            // queues the next broadcast, and one that saw the flag still set
            // is in the list read below (the exchange orders it after that
            // change).
            state.sessions_broadcast_queued.exchange(false);
            state.sessions_broadcast_at.store(Clock::now().time_since_epoch().count());
            emit_mcp_sessions(app, state);
        });
    };
    const Clock::time_point last{Clock::duration(state.sessions_broadcast_at.load())};
    const auto due = last + state.timings.sessions_gap;
    const auto now = Clock::now();
    if (state.sessions_broadcast_at.load() == 0 || due <= now) return send();
    Runtime::global().run_after(std::chrono::ceil<std::chrono::milliseconds>(due - now), send);
}

std::optional<InitializeClient> read_initialize_client(std::string_view text) {
    // Every message passes here, some of them large. A method that reads
    // "initialize" holds those letters in the text, or spells some of them as
    // \u escapes: any other text is no initialize, whatever else it is, and
    // needs no scan. Otherwise only the members that matter are decoded.
    if (text.find("initialize") == std::string_view::npos && text.find("\\u") == std::string_view::npos)
        return std::nullopt;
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
        const auto trimmed = trim_unicode_white_space(name->get_ref<const std::string&>());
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
    if (changed) mcp_sessions_changed(app, state);
}

void close_mcp_stream(shell::AppHandle& app, McpState& state, const std::string& id) {
    {
        auto sessions = state.sessions.lock_or_panic(McpState::sessions_lock);
        auto it = sessions->find(id);
        if (it == sessions->end()) return;
        if (it->second.streams > 0) --it->second.streams;
        it->second.last_seen = Clock::now();
    }
    mcp_sessions_changed(app, state);
}

}  // namespace quill::mcp

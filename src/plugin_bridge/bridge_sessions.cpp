/*
 * Builds the page's view of the bridge and its sessions, and queues events for the plugins.
 * Listing turns the stored sessions into records under the sessions lock; broadcasting takes that
 * list out of the locked block and encodes it only after the lock is released. The sweep removes
 * idle sessions and uploads first and broadcasts afterwards, so the page gets the shortened list.
 */
#include "plugin_bridge/bridge_sessions.hpp"

#include <algorithm>

#include "core/time.hpp"
#include "local_server/frame.hpp"

namespace quill::plugin_bridge {
using Clock = std::chrono::steady_clock;

std::string format_pairing_code(std::uint16_t port, std::string_view token) {
    return "QMS1-" + std::to_string(port) + "-" + std::string(token);
}

PluginBridgeInfo read_bridge_info(PluginBridgeState& state) {
    const auto run = local_server::read_run_info(state.frame);
    PluginBridgeInfo info{run.port, run.token, std::nullopt, true};
    // Port and token are each optional, so a pairing code is made only when both are there;
    // otherwise pairing stays empty.
    if (run.port && run.token) info.pairing = format_pairing_code(*run.port, *run.token);
    return info;
}

PluginSessionInfo to_plugin_session_info(const std::string& id, const PluginSession& s, std::uint64_t now_ms,
                                         Clock::time_point now, std::chrono::milliseconds live_window) {
    // last_seen is on the steady clock, so its wall time is worked back from the time elapsed: at
    // now_ms 1,000,000 with 46,000 ms elapsed it is 954,000, and a 45,000 ms window makes the
    // session not live. A last_seen later than now counts as 0 ms.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_seen);
    const std::uint64_t since = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    return PluginSessionInfo{id,           s.plugin, s.document, s.connected_at, now_ms > since ? now_ms - since : 0,
                             elapsed < live_window, s.calls};
}

std::vector<PluginSessionInfo> list_plugin_sessions(const PluginSessions& sessions,
                                                    std::chrono::milliseconds live_window) {
    const std::uint64_t wall = now_ms();
    const auto now = Clock::now();
    std::vector<PluginSessionInfo> out;
    out.reserve(sessions.size());
    for (const auto& [id, s] : sessions) out.push_back(to_plugin_session_info(id, s, wall, now, live_window));
    // The map yields sessions in id order, and the stable sort keeps that order among equal
    // connected_at values.
    std::stable_sort(out.begin(), out.end(), [](const PluginSessionInfo& a, const PluginSessionInfo& b) {
        return a.connected_at > b.connected_at;
    });
    return out;
}

void emit_plugin_sessions(shell::AppHandle& app, PluginBridgeState& state) {
    std::vector<PluginSessionInfo> list;
    {
        auto sessions = state.sessions.lock_or_panic(PluginBridgeState::sessions_lock);
        list = list_plugin_sessions(*sessions, state.timings.live_window);
    }
    app.events().emit_all("plugins://sessions", json::encode(list));
}

namespace {

std::optional<std::string> first_label(const json::Json& hello, const char* object, const char* first,
                                       const char* second) {
    auto it = hello.find(object);
    if (it == hello.end() || !it->is_object()) return std::nullopt;
    // A first label that is absent, blank or too long falls through to the second.
    if (auto v = bounded_text_field(*it, first, 200)) return v;
    return bounded_text_field(*it, second, 200);
}

}  // namespace

HelloLabels read_hello_labels(const json::Json& hello) {
    if (!hello.is_object()) return {};
    return HelloLabels{first_label(hello, "plugin", "name", "id"), first_label(hello, "document", "path", "title")};
}

void sweep_plugin_bridge(shell::AppHandle& app, PluginBridgeState& state) {
    {
        const auto now = Clock::now();
        const auto idle = state.timings.idle_limit;
        auto sessions = state.sessions.lock_or_panic(PluginBridgeState::sessions_lock);
        std::erase_if(*sessions, [&](const auto& e) { return now - e.second.last_seen >= idle; });
        for (auto& [id, s] : *sessions) expire_uploads(s.uploads, now, idle);
    }
    // This call takes the sessions lock itself, so the block above has to close first.
    emit_plugin_sessions(app, state);
}

void push_plugin_event(PluginBridgeState& state, const std::optional<std::string>& session, const std::string& body) {
    auto sessions = state.sessions.lock_or_panic(PluginBridgeState::sessions_lock);
    for (auto& [id, s] : *sessions) {
        // An id that matches no session queues nothing and reports nothing.
        if (session && *session != id) continue;
        // At 256 texts the oldest goes before the new one is added, so the length stays at 256.
        if (s.queue.size() >= k_plugin_queue_limit) s.queue.pop_front();
        s.queue.push_back(body);
        s.notifier->notify_one();
    }
}

}  // namespace quill::plugin_bridge

#include "plugin_bridge/plugin_bridge_commands.hpp"

#include "plugin_bridge/bridge_server.hpp"
#include "plugin_bridge/bridge_sessions.hpp"

namespace quill::commands {

CommandResult plugin_bridge_start(CommandCall& call) { return reply_from(start_plugin_bridge(call.app())); }

CommandResult plugin_bridge_stop(CommandCall& call) {
    stop_plugin_bridge(call.app());
    return null_reply();
}

CommandResult plugin_bridge_info(CommandCall& call) {
    return json_reply(json::encode(read_bridge_info(call.state<PluginBridgeState>())));
}

CommandResult plugin_bridge_sessions(CommandCall& call) {
    auto& state = call.state<PluginBridgeState>();
    std::vector<PluginSessionInfo> list;
    {
        auto sessions = state.sessions.lock_or_panic(PluginBridgeState::sessions_lock);
        list = list_plugin_sessions(*sessions, state.timings.live_window);
    }
    return json_reply(json::encode(list));
}

CommandResult plugin_bridge_respond(CommandCall& call) {
    auto& state = call.state<PluginBridgeState>();
    auto id = call.arg<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    auto body = call.arg<std::string>("body");
    if (!body) return fail(std::move(body.error()));
    answer_bridge_request(state, *id, std::move(*body));
    return null_reply();
}

CommandResult plugin_bridge_emit(CommandCall& call) {
    auto& state = call.state<PluginBridgeState>();
    auto session = call.arg<std::optional<std::string>>("session");
    if (!session) return fail(std::move(session.error()));
    auto body = call.arg<std::string>("body");
    if (!body) return fail(std::move(body.error()));
    push_plugin_event(state, *session, *body);
    return null_reply();
}

CommandResult plugin_bridge_configure(CommandCall& call) {
    auto& state = call.state<PluginBridgeState>();
    auto chunks = call.arg<bool>("chunks");
    if (!chunks) return fail(std::move(chunks.error()));
    *state.chunks.lock_or_panic(PluginBridgeState::chunks_lock) = *chunks;
    return null_reply();
}

}  // namespace quill::commands

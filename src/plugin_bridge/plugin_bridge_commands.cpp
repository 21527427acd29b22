/*
 * Turns page commands into calls on the plugin bridge and turns what comes back into command
 * replies. Starting and stopping go through the application handle, while the other commands work
 * on the one shared bridge state, whose session list and chunk setting are each reached under
 * their own lock. Arguments are read and checked before the bridge is touched, so a malformed call
 * changes nothing.
 */
#include "plugin_bridge/plugin_bridge_commands.hpp"

#include "plugin_bridge/bridge_server.hpp"
#include "plugin_bridge/bridge_sessions.hpp"

namespace quill::commands {

CommandResult plugin_bridge_start(CommandCall& call) { return reply_from(plugin_bridge::start_plugin_bridge(call.app())); }

CommandResult plugin_bridge_stop(CommandCall& call) {
    plugin_bridge::stop_plugin_bridge(call.app());
    return null_reply();
}

CommandResult plugin_bridge_info(CommandCall& call) {
    return json_reply(json::encode(plugin_bridge::read_bridge_info(call.state<plugin_bridge::PluginBridgeState>())));
}

CommandResult plugin_bridge_sessions(CommandCall& call) {
    auto& state = call.state<plugin_bridge::PluginBridgeState>();
    std::vector<plugin_bridge::PluginSessionInfo> list;
    {
        // The inner block ends the lock's life before the list is encoded, so other users of the
        // sessions don't wait for the JSON work. Only the separate list may be used after it.
        auto sessions = state.sessions.lock_or_panic(plugin_bridge::PluginBridgeState::sessions_lock);
        list = plugin_bridge::list_plugin_sessions(*sessions, state.timings.live_window);
    }
    return json_reply(json::encode(list));
}

CommandResult plugin_bridge_respond(CommandCall& call) {
    auto& state = call.state<plugin_bridge::PluginBridgeState>();
    auto id = call.arg<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    auto body = call.arg<std::string>("body");
    if (!body) return fail(std::move(body.error()));
    plugin_bridge::answer_bridge_request(state, *id, std::move(*body));
    return null_reply();
}

CommandResult plugin_bridge_emit(CommandCall& call) {
    auto& state = call.state<plugin_bridge::PluginBridgeState>();
    // Two layers: the outer result fails when the argument cannot be read, while an empty inner
    // optional is a valid call and is passed on as it is.
    auto session = call.arg<std::optional<std::string>>("session");
    if (!session) return fail(std::move(session.error()));
    auto body = call.arg<std::string>("body");
    if (!body) return fail(std::move(body.error()));
    plugin_bridge::push_plugin_event(state, *session, *body);
    return null_reply();
}

CommandResult plugin_bridge_configure(CommandCall& call) {
    auto& state = call.state<plugin_bridge::PluginBridgeState>();
    auto chunks = call.arg<bool>("chunks");
    if (!chunks) return fail(std::move(chunks.error()));
    *state.chunks.lock_or_panic(plugin_bridge::PluginBridgeState::chunks_lock) = *chunks;
    return null_reply();
}

}  // namespace quill::commands

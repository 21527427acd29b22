/*
 * Each command fetches the shared home-server state from its call, runs one operation on it and
 * replies with the resulting info as JSON.
 */
#include "home_server/home_server_commands.hpp"

#include "home_server/home_server.hpp"

namespace quill::commands {

CommandResult home_server_start(CommandCall& call) {
    // Two layers: the outer result fails on a bad argument, while an empty inner optional makes
    // the start use port 47470.
    auto port = call.arg<std::optional<std::uint16_t>>("port");
    if (!port) return fail(std::move(port.error()));
    return reply_from(home_server::start_home_server(call.state<home_server::HomeServerState>(), *port));
}

CommandResult home_server_stop(CommandCall& call) {
    return json_reply(json::encode(home_server::stop_home_server(call.state<home_server::HomeServerState>())));
}

CommandResult home_server_info(CommandCall& call) {
    return json_reply(json::encode(home_server::read_home_server_info(call.state<home_server::HomeServerState>())));
}

CommandResult home_server_set_keep_awake(CommandCall& call) {
    auto on = call.arg<bool>("on");
    if (!on) return fail(std::move(on.error()));
    // A keep-awake failure still gives a successful reply, with the reason in keepAwakeError.
    return json_reply(json::encode(home_server::set_home_keep_awake(call.state<home_server::HomeServerState>(), *on)));
}

}  // namespace quill::commands

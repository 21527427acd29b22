#include "home_server/home_server_commands.hpp"

#include "home_server/home_server.hpp"

namespace quill::commands {

CommandResult home_server_start(CommandCall& call) {
    auto port = call.arg<std::optional<std::uint16_t>>("port");
    if (!port) return fail(std::move(port.error()));
    return reply_from(start_home_server(call.state<HomeServerState>(), *port));
}

CommandResult home_server_stop(CommandCall& call) {
    return json_reply(json::encode(stop_home_server(call.state<HomeServerState>())));
}

CommandResult home_server_info(CommandCall& call) {
    return json_reply(json::encode(read_home_server_info(call.state<HomeServerState>())));
}

CommandResult home_server_set_keep_awake(CommandCall& call) {
    auto on = call.arg<bool>("on");
    if (!on) return fail(std::move(on.error()));
    return json_reply(json::encode(set_home_keep_awake(call.state<HomeServerState>(), *on)));
}

}  // namespace quill::commands

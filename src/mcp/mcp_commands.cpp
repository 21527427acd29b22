/*
 * Gives the page its commands to start, stop and inspect the MCP server, and to answer the
 * requests parked for it. The functions only unpack arguments, call into the server or its state,
 * and wrap the outcome as a reply.
 */
#include "mcp/mcp_commands.hpp"

#include "mcp/mcp_server.hpp"
#include "mcp_sessions.hpp"

namespace quill::commands {

CommandResult mcp_server_start(CommandCall& call) { return reply_from(mcp::start_mcp_server(call.app())); }

CommandResult mcp_server_stop(CommandCall& call) {
    mcp::stop_mcp_server(call.app());
    return null_reply();
}

CommandResult mcp_server_info(CommandCall& call) { return json_reply(json::encode(mcp::read_mcp_info(call.state<mcp::McpState>()))); }

CommandResult mcp_sessions(CommandCall& call) {
    auto& state = call.state<mcp::McpState>();
    std::vector<mcp::McpSessionInfo> list;
    {
        // The scope ends before the encoding below, so the lock is held only while the list is
        // copied.
        auto sessions = state.sessions.lock_or_panic(mcp::McpState::sessions_lock);
        list = mcp::list_mcp_sessions(*sessions);
    }
    return json_reply(json::encode(list));
}

CommandResult mcp_respond(CommandCall& call) {
    auto& state = call.state<mcp::McpState>();
    auto id = call.arg<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    auto body = call.arg<std::string>("body");
    if (!body) return fail(std::move(body.error()));
    // Reached only with both arguments read, so a bad call fails without touching the parked
    // request.
    local_server::answer_pending(state.frame.pending, state.frame.pending_lock, *id, std::move(*body));
    return null_reply();
}

}  // namespace quill::commands

// The page's commands for the MCP server.
//
//   mcp_server_start  (A) app                  McpServerInfo, or the bind messages
//   mcp_server_stop   (S) app                  null; never fails
//   mcp_server_info   (S) state                McpServerInfo {port, token, available}
//   mcp_sessions      (S) state                McpSessionInfo list, newest first
//   mcp_respond       (S) state, id, body      null; the page's answer to a request
//                                              (an empty body makes it 202)
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult mcp_server_start(CommandCall& call);
CommandResult mcp_server_stop(CommandCall& call);
CommandResult mcp_server_info(CommandCall& call);
CommandResult mcp_sessions(CommandCall& call);
CommandResult mcp_respond(CommandCall& call);

}  // namespace quill::commands

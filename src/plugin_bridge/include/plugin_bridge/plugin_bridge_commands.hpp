// The page's commands for the plugin bridge.
//
//   plugin_bridge_start      (A) app                    PluginBridgeInfo, or the bind messages
//   plugin_bridge_stop       (S) app                    null; never fails
//   plugin_bridge_info       (S) state                  PluginBridgeInfo {port, token, pairing, available}
//   plugin_bridge_sessions   (S) state                  PluginSessionInfo list, newest first
//   plugin_bridge_respond    (S) state, id, body        null; the page's answer to a request
//   plugin_bridge_emit       (S) state, session?, body  null; queues an event for one or every plugin
//   plugin_bridge_configure  (S) state, chunks          null; turns chunked uploads on or off
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult plugin_bridge_start(CommandCall& call);
CommandResult plugin_bridge_stop(CommandCall& call);
CommandResult plugin_bridge_info(CommandCall& call);
CommandResult plugin_bridge_sessions(CommandCall& call);
CommandResult plugin_bridge_respond(CommandCall& call);
CommandResult plugin_bridge_emit(CommandCall& call);
CommandResult plugin_bridge_configure(CommandCall& call);

}  // namespace quill::commands

/*
 * The discovery file goes first and unconditionally; each server is then stopped only if its state
 * is registered.
 */
#include "lib/servers_at_exit.hpp"

#include "mcp/mcp_discovery.hpp"
#include "mcp/mcp_server.hpp"
#include "plugin_bridge/bridge_server.hpp"

namespace quill {

void stop_local_servers_at_exit(shell::AppHandle& app) {
    remove_mcp_discovery(app);
    if (app.try_state<McpState>()) stop_mcp_server(app);
    if (app.try_state<PluginBridgeState>()) stop_plugin_bridge(app);
}

}  // namespace quill

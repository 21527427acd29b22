// What the exit sequence asks of the local servers: first the MCP discovery
// file goes (so no client reads a token that is about to die), then the MCP
// server and the plugin bridge are stopped. Servers whose state is not
// managed are skipped. Never fails; safe when nothing runs.
#pragma once

#include "shell/app_handle.hpp"

namespace quill {

void stop_local_servers_at_exit(shell::AppHandle& app);

}  // namespace quill

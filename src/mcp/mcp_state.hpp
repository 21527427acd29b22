// The MCP server: its frame, sessions and parked requests.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct McpState {};

}  // namespace quill

// The plugin bridge: its frame, sessions, queues and uploads.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct PluginBridgeState {};

}  // namespace quill

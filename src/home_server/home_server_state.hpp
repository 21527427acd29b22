// The home server for the user's devices.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct HomeServerState {};

}  // namespace quill

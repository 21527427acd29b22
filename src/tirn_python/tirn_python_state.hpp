// The decision-model Python server.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct TirnPythonState {};

}  // namespace quill

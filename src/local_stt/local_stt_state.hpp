// The speech-to-text engine.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct LocalSttState {};

}  // namespace quill

// The local AI engines' shared state: the text engine, generation ids and
// cancel flags, downloads.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

#include <memory>

namespace quill {

struct LocalAiState {};

// Builds the state registered at start.
inline std::shared_ptr<LocalAiState> new_local_ai_state() { return std::make_shared<LocalAiState>(); }

}  // namespace quill

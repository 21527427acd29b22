// The files named at launch, handed to the page once.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct OpenedFiles {};

}  // namespace quill

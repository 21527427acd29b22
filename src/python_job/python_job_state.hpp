// The running Python job.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct PythonJobState {};

}  // namespace quill

// Choosing how the process-wide runtime starts, for the few programs that
// need other options than the default.
#pragma once

#include "core/runtime.hpp"

namespace quill {

// Sets the options Runtime::global() starts with; false, changing nothing,
// once it has started. Call before anything uses it (a program that wants
// each exchange of its servers kept on one thread, such as a fuzz harness,
// asks for one worker).
bool set_global_runtime_options(Runtime::Options options);

}  // namespace quill

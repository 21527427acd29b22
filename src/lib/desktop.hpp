// The desktop application: builds the shell around the compiled
// configuration and runs its loop on the calling (main) thread.
#pragma once

#include <string>
#include <vector>

namespace quill {

// Returns the process exit code once the run loop has ended.
int run_desktop(const std::vector<std::string>& args);

}  // namespace quill

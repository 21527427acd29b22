// Replaces this process with a new run of its own executable with `args`
// as its argv, argv[0] first: the AppImage named by APPIMAGE when that is
// an absolute path of an executable file (an update replaces the image, not
// the binary mounted from the old one), else "/proc/self/exe"; never a name
// looked up on PATH. The web engine's helper processes of this run end
// first (other children, such as a program the desktop's handler started,
// keep running). Descriptors above standard error do not pass into the new
// run, and it starts with no signal blocked. Returns only when the
// new run could not start, with the system's reason.
//
// Call it from the last thread that matters: every other thread ends.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace shell::plugins {

quill::Status exec_self(const std::vector<std::string>& args);

}  // namespace shell::plugins

// The sandbox a conversion runs Blender in: a file the page hands over may
// name pictures, caches and libraries anywhere on the computer, and Blender
// follows those paths with the user's rights. Inside bubblewrap's sandbox
// Blender sees the system (/usr, /etc and the /bin, /lib links) and its own
// program folder read-only, an empty private home and temporary folder, a
// private /dev and /proc, no network and no other process; the conversion
// folder is the only place it can write, and nothing it writes elsewhere
// outlives it. Every capability is dropped, also when we run as root.
//
// There is no unsandboxed way: without bubblewrap a conversion fails.
//
// Pure functions over paths; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::blender {

inline constexpr std::string_view k_sandbox_program = "/usr/bin/bwrap";
// The sandbox's home folder, empty at each start.
inline constexpr std::string_view k_sandbox_home = "/home/blender";

struct Sandbox {
    std::filesystem::path program{k_sandbox_program};
};

// Fails with "the sandbox program <path> is missing (install bubblewrap)"
// when the program is not an executable file.
Status check_sandbox(const Sandbox& sandbox);

// The sandbox's arguments up to and including "--"; the program to run
// inside and its arguments follow them. `blender` and `folder` are canonical.
std::vector<std::string> sandbox_args(const std::filesystem::path& blender, const std::filesystem::path& folder);

// The sandbox's own complaint when it could not start: the first line of
// the log when it begins with "bwrap: " (bubblewrap writes nothing else
// before the program inside starts), or none.
std::optional<std::string> sandbox_failure(std::string_view log);

}  // namespace quill::blender

// Finding the user's Blender: the first of a fixed list of paths that is a
// regular file and answers "--version" with a first line "Blender <version>".
// Nothing is cached; every command that needs Blender searches again.
//
// Blocking (each candidate may take up to the deadline); thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/strict_json.hpp"

namespace quill::blender {

struct BlenderInstall {
    std::filesystem::path path;
    std::string version;
};

// The reply of blender_info: the version, or null when none was found.
struct BlenderStatus {
    std::optional<std::string> version;
    static constexpr auto json_fields = std::make_tuple(json::field("version", &BlenderStatus::version));
};

// /usr/bin/blender, /usr/local/bin/blender, /snap/bin/blender and the
// system flatpak export, in that order.
const std::vector<std::filesystem::path>& blender_candidates();

// A candidate whose "--version" has not answered after this long is skipped
// (its process group killed), so a hanging program cannot hold a command.
inline constexpr std::chrono::milliseconds k_version_deadline{15'000};

std::optional<BlenderInstall> find_blender_in(const std::vector<std::filesystem::path>& candidates,
                                              std::chrono::milliseconds deadline = k_version_deadline);
std::optional<BlenderInstall> find_blender();

// The version in a "--version" output: the rest of its first line (trimmed)
// after "Blender ", or none.
std::optional<std::string> parse_blender_version(std::string_view output);

}  // namespace quill::blender

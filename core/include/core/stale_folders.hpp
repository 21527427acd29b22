// Aging of the back end's own work folders, which other programs keep
// writing into: a folder is as old as the newest modification time of
// itself and of its direct entries, so one whose file is being edited in
// place stays young however old the folder is.
//
// Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quill {

// The newest modification time of `path` itself (not following a link) and,
// when it is a folder, of each of its direct entries (links not followed).
// None when the time of `path` itself cannot be read.
std::optional<std::chrono::system_clock::time_point> newest_mtime(const std::filesystem::path& path);

// Removes every entry of `folder` whose name begins with `prefix` and whose
// newest_mtime lies more than `max_age` before `now` (an entry exactly
// `max_age` old stays), with everything in it and never through a link.
// Entries whose time cannot be read or lies in the future stay; a folder
// that cannot be listed and every failure to remove are ignored.
void sweep_stale_entries(const std::filesystem::path& folder, std::string_view prefix,
                         std::chrono::seconds max_age, std::chrono::system_clock::time_point now);

}  // namespace quill

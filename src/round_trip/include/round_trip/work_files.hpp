// Round-trip work folders: a file the page sends is stored in a fresh
// folder "rt-<nanoseconds>" under the round-trip root, where another program
// edits it; the page lists the folder, reads saved files back and ends the
// round trip. Every path the page passes back is resolved and must lie
// inside the root, which the page's own file access may not reach.
//
// Nothing is held in memory: the folders are the whole state. Thread-safe;
// concurrent begins get distinct folders (a name collision fails one).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "shell/app_handle.hpp"

namespace quill::round_trip {

inline constexpr std::uint64_t k_max_work_file_bytes = 2'147'483'648;  // 2 GiB, inclusive
inline constexpr std::chrono::seconds k_work_folder_max_age{1'209'600};  // 14 days
inline constexpr std::string_view k_work_folder_prefix = "rt-";

struct Begun {
    std::string dir;
    std::string path;
    static constexpr auto json_fields = std::make_tuple(json::field("dir", &Begun::dir), json::field("path", &Begun::path));
};

struct WorkFile {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // ms since 1970; 0 when unknown or earlier
    static constexpr auto json_fields =
        std::make_tuple(json::field("name", &WorkFile::name), json::field("path", &WorkFile::path),
                        json::field("size", &WorkFile::size), json::field("modified", &WorkFile::modified));
};

// The local-data folder joined with "round-trip"; fails when the
// application has no local-data folder.
Result<std::filesystem::path> round_trip_root(const shell::AppHandle& app);

// The canonical form of `path`, which must lie strictly inside the canonical
// root. Fails with the system's text when the root cannot be made
// canonical, "that file is not there any more" when the path cannot, and
// "that path is not a round-trip file" for the root itself or a path
// outside it.
Result<std::filesystem::path> resolve_round_trip_file(const std::filesystem::path& root, std::string_view path);

// The size rule of a body: "the file was empty", "the file is too large".
Status check_work_file_size(std::uint64_t size);

// Stores `body` under the work-file name for `decoded_name` in a new work
// folder (the root is created; work folders older than 14 days go first).
Result<Begun> begin_round_trip(const std::filesystem::path& root, std::span<const std::uint8_t> body,
                               std::string_view decoded_name);

// Removes work folders whose newest time is more than 14 days before `now`.
void remove_stale_work_folders(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

// The files of one work folder the page may bring back, newest first.
Result<std::vector<WorkFile>> scan_work_folder(const std::filesystem::path& root, std::string_view dir);

// The bytes of one saved work file (at most 2 GiB).
Result<Bytes> read_work_file(const std::filesystem::path& root, std::string_view path);

// Deletes one work folder directly under the root with everything in it,
// never following a link; anything that is not a folder is refused with the
// system's "Not a directory".
Status end_round_trip(const std::filesystem::path& root, std::string_view dir);

}  // namespace quill::round_trip

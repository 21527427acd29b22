// The marker file of a Folder Sync move: folder-sync-migrations/<projectId>.json
// in the application data folder (format: doc/folder-sync-marker.md).
//
// The marker is the whole state of a move; nothing about a move is kept in
// memory between commands. Each write replaces the file whole: a temporary
// "<projectId>.json.tmp" beside it is written, synced, renamed over the
// marker, and the folder is synced, so that after a crash the marker on disk
// is either the previous one or the new one, and is on disk before the move
// acts on it.
//
// Blocking; run on the blocking pool. Not locked: two commands for one
// project at a time are not kept apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "folder_sync_migrate/move_json.hpp"
#include "folder_sync_migrate/move_records.hpp"
#include "shell/app_handle.hpp"

namespace quill::folder_sync_migrate {

inline constexpr std::string_view k_marker_folder = "folder-sync-migrations";

// The application data folder joined with "folder-sync-migrations" (not
// created). Fails with "app data dir: ..." when the data folder is unknown.
Result<std::filesystem::path> move_marker_dir(const shell::AppHandle& app);

// "<dir>/<projectId>.json", or "bad project id".
Result<std::filesystem::path> move_marker_path(const std::filesystem::path& dir, std::string_view project_id);

// Writes the marker whole (see above), its text through `cache` when given
// (one per move, for a marker written many times). Failures: "bad project
// id", "marker dir: ..." (creating the folder), "marker: ..." (the file).
Status write_move_marker(const std::filesystem::path& dir, const Marker& marker, MarkerTextCache* cache = nullptr);

// None when no marker exists for the project. Failures: "bad project id",
// "marker: ..." (reading), "marker unreadable: ..." (parsing).
Result<std::optional<Marker>> read_move_marker(const std::filesystem::path& dir, std::string_view project_id);

// Removes the marker; one that is already gone is success. Failures:
// "bad project id", "marker: ...".
Status remove_move_marker(const std::filesystem::path& dir, std::string_view project_id);

// Every readable "*.json" marker in the folder, sorted by projectId in byte
// order (stable). A missing folder, unreadable or corrupt files and
// temporaries give nothing.
std::vector<Marker> list_pending_moves(const std::filesystem::path& dir);

// Exit code of a process ended by test_fail_after_marker_write.
inline constexpr int k_marker_crash_exit = 86;

// Test seam: ends the process with _exit(k_marker_crash_exit) right after
// the k-th successful marker write from now on (1 = the next one); none
// turns it off. Failures of single operations come from core/fs_seam.hpp.
void test_fail_after_marker_write(std::optional<unsigned> k);

}  // namespace quill::folder_sync_migrate

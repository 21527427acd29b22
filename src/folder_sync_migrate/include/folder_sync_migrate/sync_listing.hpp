// The Folder Sync file listing: every regular file below some sub-paths of a
// folder, with its size and modification time.
//
// Never follows a symbolic link (not even in the prefixes) and never fails
// on a single unreadable entry: file-system errors only leave entries out.
// Each entry is examined once with one metadata call; no file is opened.
//
// Blocking; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "folder_sync_migrate/move_records.hpp"

namespace quill::folder_sync_migrate {

// The files below root/prefix for each prefix, sorted by `rel` in byte order
// with duplicates (overlapping prefixes) listed once. The root is used as
// given and need not exist. Fails only when a prefix breaks the
// relative-path rule ("empty path", "unsafe path: <prefix>").
Result<std::vector<ListedFile>> list_sync_files(const std::filesystem::path& root,
                                                const std::vector<std::string>& prefixes);

}  // namespace quill::folder_sync_migrate

// The copy phase of a Folder Sync move: every requested file is copied from
// the old folder to the new one and verified, under the project's marker, so
// that a crash at any moment leaves a move that can be rolled back (and, once
// the phase is `copied`, committed). The old files are never touched here.
//
// Items are handled in groups. Before a group touches the disk, one marker
// write records everything it will create (folders in `createdDirs`, each
// copy's `destRel` and `created`); the copies are then written to their
// hidden temporaries, synced together, moved into place (never over a file
// that appeared in the meantime when the destination was free) and read back
// to verify them. Outcomes reach the marker with the next group's write or
// the final `copied` write. A group of one copy is the plain step-by-step
// order: record, copy, sync, place, verify.
//
// Blocking; run on the blocking pool. Progress is reported from the calling
// thread, in item order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "folder_sync_migrate/move_records.hpp"

namespace quill::folder_sync_migrate {

// Receives one Progress after each item; a message the page cannot take is
// the sink's to drop.
using ProgressSink = std::function<void(const Progress&)>;

struct CopyOptions {
    // Copies per group at most; 0 chooses from the request: 4,096, or an
    // eighth of the items when that is more. Each group costs a marker write
    // (the whole marker, synced with its folder) and a sync of the new
    // folder's file system, so small files are best handled in few large
    // groups; `group_bytes` keeps the groups of large files short. 1 writes
    // the marker before every copy.
    std::size_t group_copies = 0;
    // A group closes once it holds this many bytes.
    std::uint64_t group_bytes = std::uint64_t{256} << 20;
};

// The whole copy phase: refuses a project whose marker exists ("a move for
// this project has not finished yet"), checks the folders and every path,
// writes the marker, copies every item and ends in phase `copied`. Any
// failure after the first marker write rolls the move back before it
// returns; its message is then the failure's, with " (and undoing it failed:
// ...)" when the rollback failed too.
Result<CopyReport> copy_folder_move(const std::filesystem::path& marker_dir, const CopyRequest& request,
                                    const ProgressSink& progress, const CopyOptions& options = {});

// A name free in `folder` for a copy of `name`: "stem (n).ext" for the first
// n in 2..999 at which nothing exists (a dangling link counts as free), else
// "stem-<milliseconds>.ext". The extension is the text from the last full
// stop unless that full stop begins the name.
std::string free_copy_name(const std::filesystem::path& folder, std::string_view name);

}  // namespace quill::folder_sync_migrate

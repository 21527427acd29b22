// Finishing a Folder Sync move from its marker alone: a commit removes the
// old copies that the move replaced, a rollback removes the new copies that
// the move created. Both can run long after the copy, after a restart, and
// again after a crash of their own.
//
// Every file is reached below the marker's folders without following links
// (beneath.hpp): a commit never removes a file outside the old folder, a
// rollback never one outside the new folder.
//
// Blocking; run on the blocking pool. Not locked against each other.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "folder_sync_migrate/move_records.hpp"

namespace quill::folder_sync_migrate {

// No marker: an empty report and nothing touched. Phase `copying`: "the copy
// did not finish; it can only be undone". Otherwise each item's old file is
// to be removed when the item says so and the file is unchanged since its
// copy (same size and modification time); the others are reported in
// `changed` and `kept`. An old file that is also the new copy of an item
// (nested folders) stays and is reported in `kept`.
//
// No old file goes while its copy is not in place: the new folder must open
// and each such item's copy must still be a regular file at its destination
// with the size and time (or, where the time cannot tell, the hash) the copy
// phase recorded. Otherwise the commit ends with a message naming the
// folder or the item before anything is removed, the marker as it was, so a
// later commit or a rollback can still finish the move.
//
// Then the phase becomes `removing` (written before the first removal), the
// old files go (each copy looked at once more just before), then the empty
// `pruneDirs`, then the marker. Right before its removal each original is
// looked at again: one that is no longer the file decided on (device, inode,
// size and modification time) stays, and the commit ends naming it as
// changed, the marker kept; the next commit reports it in `changed`. A removal that fails ends the commit with
// "remove old copy: ..." and leaves the phase `removing`; the next commit
// goes on from there. So does an item whose old folder exists but cannot be
// opened: the others are finished and the marker stays, saying so.
Result<CommitReport> commit_folder_move(const std::filesystem::path& marker_dir, std::string_view project_id);

// Reads the marker and rolls it back; no marker is success.
Status roll_back_folder_move_by_id(const std::filesystem::path& marker_dir, std::string_view project_id);

// What a rollback knows about destinations still recorded as `pending`.
enum class PendingCopies {
    // Read from disk after the fact: a pending destination is removed only
    // while it still looks like this move's copy (a regular file with the
    // size and modification time of its source), so a file that appeared
    // there after the crash stays.
    check,
    // The copy that is failing right now: pending destinations still marked
    // `created` were placed by it.
    ours,
};

// Phase `removing`: "old copies are already being removed; the move can only
// be finished". Otherwise removes every copy temporary, the destinations the
// move created that are still its own (pending ones, see above; copied ones
// whose bytes still hash to the recorded hash), the created folders that are
// empty, and the marker. Destinations that existed before the move are
// never removed. A removal that fails ends it with "undo copy: ..." and the
// marker stays as it was; so does a destination folder that exists but
// cannot be opened (after the rest is undone), as the record of the copies
// that may remain in it.
Status roll_back_folder_move(const std::filesystem::path& marker_dir, const Marker& marker,
                             PendingCopies pending = PendingCopies::check);

}  // namespace quill::folder_sync_migrate

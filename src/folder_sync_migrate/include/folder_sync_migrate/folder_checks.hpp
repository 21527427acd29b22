// The folder checks of a Folder Sync move.
//
// Blocking only in the canonicalisations; thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "folder_sync_migrate/folder_access.hpp"

namespace quill::folder_sync_migrate {

struct MoveFolders {
    std::filesystem::path from;  // canonical
    std::filesystem::path to;    // canonical
};

// Both folders absolute ("folders must be absolute paths"), the new one an
// existing folder ("the new folder is not available"), both canonical
// ("old folder: ...", "new folder: ...") and different ("the folders are the
// same"). Nesting one inside the other is allowed.
Result<MoveFolders> check_move_folders(const std::string& from, const std::string& to);

// The old folder is one of the Folder Sync folders itself (canonical paths
// equal; a folder inside one does not count): else "old folder: ..." when it
// cannot be canonicalised, the roots' own errors, or "the old folder is not a
// Folder Sync folder".
Status check_sync_folder(const FolderAccess& access, const std::string& from);

// "that folder was not chosen in this app; choose it again" unless the page
// was granted `folder` (the text as given).
Status check_chosen_folder(const FolderAccess& access, const std::string& folder);

}  // namespace quill::folder_sync_migrate

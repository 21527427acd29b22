// Removing a folder with everything in it without ever following a link.
//
// Each folder is opened relative to its parent with O_NOFOLLOW |
// O_DIRECTORY and emptied through that descriptor, so a folder swapped for a
// link midway through the walk is unlinked as a link, never entered: nothing
// outside the tree can be deleted through it.
//
// Thread-safe (no shared state); racing writers can make a removal fail with
// the system's error (a folder that is not empty any more).
#pragma once

#include <filesystem>
#include <system_error>

#include "core/private_files.hpp"

namespace quill {

// Removes the entry `name` of the open folder `dirfd`: a file or a link by
// unlinking it, a folder with all it holds. The first error met is returned
// (the walk goes on with the other entries); none when all went.
std::error_code remove_entry_at(int dirfd, const char* name);

// The same for a folder only: `name` must be a real folder (not a link to
// one), else ENOTDIR and nothing is removed.
std::error_code remove_folder_at(int dirfd, const char* name);

// remove_entry_at / remove_folder_at for a whole path: its parent folder is
// opened (links in the parent's path are followed) and the final component
// is removed as above.
IoResult<> remove_entry(const std::filesystem::path& path);
IoResult<> remove_folder(const std::filesystem::path& path);

}  // namespace quill

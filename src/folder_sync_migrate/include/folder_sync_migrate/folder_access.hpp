// What a Folder Sync move needs of the page's grants and settings: whether
// the user chose a folder in the application, and which folders are Folder
// Sync folders.
//
// The commands that check folders take the access as an argument; the
// application binds them to the page's file-access grants and settings store
// (lib/shell_folder_access.hpp), tests to whatever the case needs.
//
// Implementations must be thread-safe (the commands run on the blocking pool).
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace quill::folder_sync_migrate {

class FolderAccess {
public:
    virtual ~FolderAccess() = default;
    // True when the page's file-system scope allows `path`, taken as given
    // (not canonicalised): the user chose it in this application.
    virtual bool granted(const std::string& path) const = 0;
    // The Folder Sync folders, in settings order. Fails with
    // "settings unavailable: ..." or "Folder Sync is not set up".
    virtual Result<std::vector<std::string>> roots() const = 0;
};

}  // namespace quill::folder_sync_migrate

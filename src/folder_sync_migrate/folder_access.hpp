// What a Folder Sync move needs of the page's grants and settings: whether
// the user chose a folder in the application, and which folders are Folder
// Sync folders.
//
// The commands use the FolderAccess that the application manages as a state
// (AppHandle::try_state<FolderAccess>()), if any, else ShellFolderAccess:
// the page's file-access grants and the page's settings store.
//
// Implementations must be thread-safe (the commands run on the blocking pool).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/app_handle.hpp"

namespace quill::folder_sync {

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

// granted(): is_granted_to_page (file_scope); roots(): folder_sync_roots
// (media_access), read from the page's store "quillmark-settings.bin".
class ShellFolderAccess : public FolderAccess {
public:
    explicit ShellFolderAccess(shell::AppHandle& app) : app_(app) {}

    bool granted(const std::string& path) const override;
    Result<std::vector<std::string>> roots() const override;

private:
    shell::AppHandle& app_;
};

// The access the commands use for `app` (see above). The reference stays
// valid while the returned holder lives.
std::shared_ptr<const FolderAccess> folder_access_for(shell::AppHandle& app);

}  // namespace quill::folder_sync

// What a Folder Sync move needs of the page's grants and settings: whether
// the user chose a folder in the application, and which folders are Folder
// Sync folders.
//
// The commands use the FolderAccess that the application manages as a state
// (AppHandle::try_state<FolderAccess>()), else ScopeFolderAccess over the
// page's file-system scope. The page-grant test and the settings-store
// reader of the shell plug in here: an implementation whose granted() is the
// shell's is_granted_to_page and whose roots() is its folder_sync_roots.
//
// Implementations must be thread-safe (the commands run on the blocking pool).
#pragma once

#include <functional>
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

// granted(): the page's file-system scope (forbidden entries first, then
// allowed ones). roots(): the given source; without one, "Folder Sync is not
// set up".
class ScopeFolderAccess : public FolderAccess {
public:
    using RootsSource = std::function<Result<std::vector<std::string>>()>;
    explicit ScopeFolderAccess(shell::AppHandle& app, RootsSource roots = {});

    bool granted(const std::string& path) const override;
    Result<std::vector<std::string>> roots() const override;

private:
    shell::AppHandle& app_;
    RootsSource roots_;
};

// The access the commands use for `app` (see above). The reference stays
// valid while the returned holder lives.
std::shared_ptr<const FolderAccess> folder_access_for(shell::AppHandle& app);

}  // namespace quill::folder_sync

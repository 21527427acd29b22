#include "folder_sync_migrate/folder_access.hpp"

namespace quill::folder_sync {

ScopeFolderAccess::ScopeFolderAccess(shell::AppHandle& app, RootsSource roots)
    : app_(app), roots_(std::move(roots)) {}

bool ScopeFolderAccess::granted(const std::string& path) const { return app_.fs_scope().is_allowed(path); }

Result<std::vector<std::string>> ScopeFolderAccess::roots() const {
    if (!roots_) return fail("Folder Sync is not set up");
    auto list = roots_();
    if (list && list->empty()) return fail("Folder Sync is not set up");
    return list;
}

std::shared_ptr<const FolderAccess> folder_access_for(shell::AppHandle& app) {
    if (const FolderAccess* managed = app.try_state<FolderAccess>())
        return std::shared_ptr<const FolderAccess>(std::shared_ptr<void>(), managed);  // lives as long as the app
    return std::make_shared<ScopeFolderAccess>(app);
}

}  // namespace quill::folder_sync

/*
 * Answers grant and root questions for one application handle, and selects the implementation that
 * callers receive.
 */
#include "folder_sync_migrate/folder_access.hpp"

#include "file_scope/file_scope.hpp"
#include "media_access/media_access.hpp"

namespace quill::folder_sync {

bool ShellFolderAccess::granted(const std::string& path) const { return is_granted_to_page(app_, path); }

Result<std::vector<std::string>> ShellFolderAccess::roots() const { return folder_sync_roots(app_); }

std::shared_ptr<const FolderAccess> folder_access_for(shell::AppHandle& app) {
    // The empty owner makes a pointer that neither counts nor deletes the managed object.
    if (const FolderAccess* managed = app.try_state<FolderAccess>())
        return std::shared_ptr<const FolderAccess>(std::shared_ptr<void>(), managed);  // lives as long as the app
    return std::make_shared<ShellFolderAccess>(app);
}

}  // namespace quill::folder_sync

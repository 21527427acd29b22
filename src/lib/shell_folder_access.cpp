/*
 * Forwards both questions to the application's file scope and sync settings on each call, keeping
 * no copy between calls.
 */
#include "lib/shell_folder_access.hpp"

#include "file_scope/file_scope.hpp"
#include "folder_sync_migrate/sync_settings.hpp"

namespace quill::folder_sync_migrate {

bool ShellFolderAccess::granted(const std::string& path) const { return file_scope::is_granted_to_page(app_, path); }

Result<std::vector<std::string>> ShellFolderAccess::roots() const { return folder_sync_roots(app_); }

}  // namespace quill::folder_sync_migrate

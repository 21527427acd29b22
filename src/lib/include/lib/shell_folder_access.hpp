// The Folder Sync commands' view of the page: its file-access grants
// (file_scope) and the Folder Sync folders of its settings store
// "quillmark-settings.bin" (folder_sync_migrate/sync_settings.hpp).
//
// Thread-safe; must not outlive the application handle.
#pragma once

#include "folder_sync_migrate/folder_access.hpp"
#include "shell/app_handle.hpp"

namespace quill::folder_sync_migrate {

class ShellFolderAccess : public FolderAccess {
public:
    explicit ShellFolderAccess(shell::AppHandle& app) : app_(app) {}

    bool granted(const std::string& path) const override;
    Result<std::vector<std::string>> roots() const override;

private:
    shell::AppHandle& app_;
};

}  // namespace quill::folder_sync_migrate

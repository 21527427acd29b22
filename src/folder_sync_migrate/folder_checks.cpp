/*
 * Validates the folders of a move before any file work, returning the first failed rule as a
 * message. Paths are compared in canonical form, so two spellings of one folder match, while
 * grants are asked about the text as given.
 */
#include "folder_sync_migrate/folder_checks.hpp"

#include "folder_sync_migrate/move_paths.hpp"

namespace quill::folder_sync_migrate {
namespace fs = std::filesystem;

Result<MoveFolders> check_move_folders(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty() || from.front() != '/' || to.front() != '/')
        return fail("folders must be absolute paths");
    std::error_code ec;
    // Errors also give false here, so a missing folder and an unreadable path share this message.
    if (!fs::is_directory(to, ec)) return fail("the new folder is not available");
    MoveFolders out;
    out.from = fs::canonical(from, ec);
    if (ec) return fail(labelled("old folder", ec));
    out.to = fs::canonical(to, ec);
    if (ec) return fail(labelled("new folder", ec));
    if (out.from == out.to) return fail("the folders are the same");
    return out;
}

Status check_sync_folder(const FolderAccess& access, const std::string& from) {
    std::error_code ec;
    const fs::path old_folder = fs::canonical(from, ec);
    if (ec) return fail(labelled("old folder", ec));
    auto roots = access.roots();
    if (!roots) return fail(roots.error());
    for (const auto& root : *roots) {
        const fs::path canonical = fs::canonical(root, ec);
        // A root that cannot be resolved, such as one since deleted, must not hide a match further
        // on.
        if (ec) continue;
        if (canonical == old_folder) return {};
    }
    return fail("the old folder is not a Folder Sync folder");
}

Status check_chosen_folder(const FolderAccess& access, const std::string& folder) {
    if (!access.granted(folder)) return fail("that folder was not chosen in this app; choose it again");
    return {};
}

}  // namespace quill::folder_sync_migrate

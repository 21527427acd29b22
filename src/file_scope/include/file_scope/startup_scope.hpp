// The start-up steps of the page's file scope, run by the setup hook in
// this order before and after the saved scope is restored:
//   forbid_backend_files       the back end's own files out of the page's reach
//   tidy_saved_scope           one-run grants out of ".persisted-scope"
//   (the saved scope is restored)
//   grant_folder_sync_folders  the Folder Sync folders granted recursively, once
//
// Each step only logs its failures (target "quill_mark_lib::file_scope",
// warn level) and never fails the hook. Thread-safe; the tidy holds
// session_grants_lock() while it reads the note file and rewrites the saved
// scope.
#pragma once

#include <vector>

#include "core/app_dirs.hpp"
#include "file_scope/file_scope.hpp"
#include "shell/app_handle.hpp"

namespace quill::file_scope {

inline constexpr std::string_view k_sync_done_marker = "folder-sync-recursive.done";
inline constexpr std::string_view k_sync_pending_marker = "folder-sync-recursive.pending";

// What forbid_backend_files forbids (private_names.hpp): in the configuration folder
// "python.json", "ai_endpoints.json" and "mcp.json"; in the local-data
// folder "round-trip" with everything below it. Beside those, the files
// that hold the page's own grants and the vault's secrets, so that no broad
// grant lets the page rewrite its grants or read the vault password:
// ".persisted-scope", "session-grants.json", "quillmark-secret.json",
// "quillmark-vault.hold", the two Folder Sync markers and the
// "folder-sync-migrations" folder. Folders that cannot be resolved (empty)
// are left out.
std::vector<GrantTarget> backend_forbidden_targets(const AppDirs& dirs);
void forbid_backend_files(shell::AppHandle& app);

// Takes the grants noted in "session-grants.json" out of the saved scope:
// a noted path and its "/*" form go, unless the same folder also holds a
// "/**" grant. The saved scope is rewritten whole only when something was
// taken out; the note file is removed once the saved scope is tidy (or
// absent) and stays whenever the tidy stops early, so the next start tries
// again.
void tidy_saved_scope(shell::AppHandle& app);

// Grants recursively each Folder Sync folder of the settings store that the
// user once chose in a dialog (its own path is a pattern of the saved
// scope), is no off-limits folder, names at least two segments and exists.
// A missing folder is tried again at later starts, five starts in all; the
// done marker ends the step for good.
void grant_folder_sync_folders(shell::AppHandle& app);

}  // namespace quill::file_scope

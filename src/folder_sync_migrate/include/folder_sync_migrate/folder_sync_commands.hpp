// The page's Folder Sync commands. All five are asynchronous: each does its
// checks on its task and its file work as one job on the blocking pool; a
// job that cannot complete replies "folder move stopped: <reason>".
//
//   folder_sync_migrations_pending  ()                         -> [Marker]
//   folder_sync_migrate_copy        (request, onProgress)      -> CopyReport
//   folder_sync_migrate_commit      (projectId)                -> CommitReport
//   folder_sync_migrate_rollback    (projectId)                -> null
//   folder_sync_list                (root, prefixes)           -> [ListedFile]
//
// The copy and the listing ask `access` whether the page may use the folders
// they name (the application passes the page's grants and settings).
#pragma once

#include "commands/command.hpp"
#include "folder_sync_migrate/folder_access.hpp"

namespace quill::commands {

CommandResult folder_sync_migrations_pending(CommandCall& call);
CommandResult folder_sync_migrate_copy(CommandCall& call, const folder_sync_migrate::FolderAccess& access);
CommandResult folder_sync_migrate_commit(CommandCall& call);
CommandResult folder_sync_migrate_rollback(CommandCall& call);
CommandResult folder_sync_list(CommandCall& call, const folder_sync_migrate::FolderAccess& access);

}  // namespace quill::commands

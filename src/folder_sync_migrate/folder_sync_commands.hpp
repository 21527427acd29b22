// The page's Folder Sync commands. All five are asynchronous: each does its
// checks on its task and its file work as one job on the blocking pool; a
// job that cannot complete replies "folder move stopped: <reason>".
//
//   folder_sync_migrations_pending  ()                         -> [Marker]
//   folder_sync_migrate_copy        (request, onProgress)      -> CopyReport
//   folder_sync_migrate_commit      (projectId)                -> CommitReport
//   folder_sync_migrate_rollback    (projectId)                -> null
//   folder_sync_list                (root, prefixes)           -> [ListedFile]
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult folder_sync_migrations_pending(CommandCall& call);
CommandResult folder_sync_migrate_copy(CommandCall& call);
CommandResult folder_sync_migrate_commit(CommandCall& call);
CommandResult folder_sync_migrate_rollback(CommandCall& call);
CommandResult folder_sync_list(CommandCall& call);

}  // namespace quill::commands

// Command bodies of the media-file and Folder Sync checks (synchronous).
//   allow_media_file {path: string} -> null, or the check's message
//   folder_sync_granted {path: string} -> bool
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult allow_media_file(CommandCall& call);
CommandResult folder_sync_granted(CommandCall& call);

}  // namespace quill::commands

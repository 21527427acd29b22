// The page's commands for the home server; each replies HomeServerInfo.
//
//   home_server_start          (A) state, port?  starts it (47470 by default);
//                                                the bind messages on failure
//   home_server_stop           (S) state         stops it and keep-awake
//   home_server_info           (S) state
//   home_server_set_keep_awake (A) state, on     failures in keepAwakeError;
//                                                runs off the main thread for
//                                                its 250 ms settle wait
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult home_server_start(CommandCall& call);
CommandResult home_server_stop(CommandCall& call);
CommandResult home_server_info(CommandCall& call);
CommandResult home_server_set_keep_awake(CommandCall& call);

}  // namespace quill::commands

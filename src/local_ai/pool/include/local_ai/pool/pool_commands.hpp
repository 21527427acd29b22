// The page's pool commands. Each decodes its arguments in the catalogue's
// order and returns the first argument error as it is.
//
//   local_ai_pool_start (A)       app; "request": PoolStartRequest -> PoolStatus
//   local_ai_pool_stop (A)        app -> null
//   local_ai_pool_status (S)      state PoolState -> PoolStatus
//   local_ai_pool_serve (A)       app; "bind": text -> LendInfo
//   local_ai_pool_serve_stop (A)  state PoolState -> null
//   local_ai_pool_addresses (S)   -> [text]
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult local_ai_pool_start(CommandCall& call);
CommandResult local_ai_pool_stop(CommandCall& call);
CommandResult local_ai_pool_status(CommandCall& call);
CommandResult local_ai_pool_serve(CommandCall& call);
CommandResult local_ai_pool_serve_stop(CommandCall& call);
CommandResult local_ai_pool_addresses(CommandCall& call);

}  // namespace quill::commands

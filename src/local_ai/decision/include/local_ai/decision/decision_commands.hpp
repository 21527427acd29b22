// The page's commands of the in-process decision model. Each decodes its
// arguments in the catalogue's order and returns the first argument error.
//
//   local_ai_decide (A)       app; state LocalAiState; "request": DecideRequest -> DecideResult
//   local_ai_tirn_prepare (A) app; "sourceFile", "modelFile", "headFile" -> null
//   local_ai_tirn_ready (S)   app; "modelFile", "headFile" -> bool
//
// The asynchronous bodies block; the dispatcher runs them on the blocking
// pool.
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult local_ai_decide(CommandCall& call);
CommandResult local_ai_tirn_prepare(CommandCall& call);
CommandResult local_ai_tirn_ready(CommandCall& call);

}  // namespace quill::commands

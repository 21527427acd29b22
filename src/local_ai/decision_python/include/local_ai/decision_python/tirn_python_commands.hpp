// The page's commands of the decision model's Python server.
//
//   tirn_python_decide (A)  app; state TirnPythonState; "interpreter", "run": text; "request": any JSON
//                           -> the server's answer
//   tirn_python_stop (A)    state TirnPythonState -> null
//
// Both block; the dispatcher runs them on the blocking pool.
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult tirn_python_decide(CommandCall& call);
CommandResult tirn_python_stop(CommandCall& call);

}  // namespace quill::commands

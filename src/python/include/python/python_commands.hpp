// Command bodies of the Python area (asynchronous: they run on the blocking
// pool).
//
//   python_scan ()               -> PythonReport
//   python_add (title: string)   -> Interpreter, or null when cancelled
//   python_remove (path: string) -> null
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult python_scan(CommandCall& call);
CommandResult python_add(CommandCall& call);
CommandResult python_remove(CommandCall& call);

}  // namespace quill::commands

// The command handler the shell calls for every call of the page that is
// not a shell-plugin command.
//
// dispatch_command finds the command by exact name in the catalogue and
// returns false for any other name (the shell answers "Command {name} not
// found"). A sync command decodes its arguments, runs and answers on the
// calling (main) thread; an async command is moved at once into a task on
// the blocking pool, which decodes, runs and answers there. A raw body still
// arriving in pieces reaches only the commands that read it as it comes;
// for any other it is read whole on the blocking pool first (its pieces
// come on the main thread), and a sync command then runs on the main
// thread as before, or answers the body's failure. Replies: JSON
// text, raw bytes, or the error message as a JSON string; a value the JSON
// writer refuses becomes a failure with the writer's message.
#pragma once

#include "commands/command.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace quill::commands {

bool dispatch_command(shell::Invoke& invoke, shell::AppHandle& app);

// How a body's result reaches the page.
shell::InvokeReply to_reply(CommandResult result);

}  // namespace quill::commands

// Commands of the shell itself: the window theme, the end of the splash,
// and the install token.
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

// window; `dark`: Boolean -> null. Sets the calling window's theme (never
// "follow the desktop"); a refusal of the shell is logged, not replied.
CommandResult set_native_theme(CommandCall& call);

// app -> null. Shows and focuses "main" and closes the splash window.
CommandResult close_splashscreen(CommandCall& call);

// app; `candidate`: text -> null. Accepts any candidate.
CommandResult install_token(CommandCall& call);

}  // namespace quill::commands

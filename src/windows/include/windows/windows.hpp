// The window steps of start-up: revealing the main window and closing the
// splash window. Failures of the shell's window calls are ignored; a
// missing window skips its step.
#pragma once

#include "shell/app_handle.hpp"

namespace quill::windows {

// Unminimises, shows and focuses "main", each step whatever the last did.
void show_main_window(shell::AppHandle& app);

// Shows and focuses "main" (without unminimising it), then closes
// "splashscreen". Later calls find the splash gone.
void close_splashscreen(shell::AppHandle& app);

}  // namespace quill::windows

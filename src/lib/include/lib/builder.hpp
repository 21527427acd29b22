// The application as the shell is asked to build it: managed states in
// their fixed order, schemes, listeners, plugins, the command handler and
// the setup hook; and what runs at the end of the loop.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/app.hpp"

namespace quill {

// `args` as the system passed them (program path first). In order:
//   1 StreamState; 2 the media scheme (with the streaming module);
//   3 OpenedFiles from the launch arguments; 4 the dropped-files listener
//   (grant_dropped_files); 5 the plugins the shell has, in their fixed order
//   (stronghold, attribution, review, store, fs, dialog); 6 LocalAiState and
//   the other 13 states; 7 dispatch_command; 8 setup_app.
shell::Builder assemble_builder(const std::vector<std::string>& args);

// The setup hook (lib/setup_hook.hpp): runs once on the main thread when
// the loop is ready; an error fails the start.
Status setup_app(shell::AppHandle& app);

// The run-event callback: the exit event arrives after the loop has ended.
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);

}  // namespace quill

// The page's commands for opening work files in other programs:
//   round_trip_find_apps (patterns) replies the well-known editors found;
//   round_trip_check_app (path) checks a program the page names;
//   round_trip_pick_app (title) lets the user pick a program in a file
//     dialog, remembers it and replies its path (null when cancelled);
//   round_trip_open (appPath, file, launch) starts the program on the work
//     file, replying null once it has started.
//
// Thread-safe.
#pragma once

#include "commands/command.hpp"

namespace quill::commands {
CommandResult round_trip_find_apps(CommandCall& call);
CommandResult round_trip_check_app(CommandCall& call);
CommandResult round_trip_pick_app(CommandCall& call);
CommandResult round_trip_open(CommandCall& call);
}  // namespace quill::commands

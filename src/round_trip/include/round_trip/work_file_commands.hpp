// The page's commands on round-trip work files:
//   round_trip_begin (raw body: the file's bytes; header x-name: its name,
//     percent-encoded) replies {dir, path} of the new work file;
//   round_trip_scan (dir) replies the folder's work files, newest first;
//   round_trip_read (path) replies a saved file's bytes;
//   round_trip_end (dir) removes a work folder, replying null.
//
// Thread-safe.
#pragma once

#include "commands/command.hpp"

namespace quill::commands {
CommandResult round_trip_begin(CommandCall& call);
CommandResult round_trip_scan(CommandCall& call);
CommandResult round_trip_read(CommandCall& call);
CommandResult round_trip_end(CommandCall& call);
}  // namespace quill::commands

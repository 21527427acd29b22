// The page's hand-over of the launch files.
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

// app; state OpenedFiles -> the launch files as "file://" URL texts, once;
// every later call replies []. The files handed over are granted to the
// page for this run.
CommandResult take_opened_files(CommandCall& call);

}  // namespace quill::commands

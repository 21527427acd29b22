// The page's commands of Python jobs and their runner models.
//
//   python_job_run (A)               app; raw body (the job request) -> the output file's bytes,
//                                    sent from the file
//   python_job_cancel (S)            state PythonJobState; "token": u64 -> null
//   python_model_info (S)            app; "model": text -> ModelInfo
//   python_model_download (A)        app; "model": text; "hfToken": optional text; "onEvent": channel
//                                    -> true when cancelled, false when every file is present
//   python_model_cancel_download (S) app; "model": text -> null
//   python_model_delete (S)          app; state PythonJobState; "model": text -> null
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult python_job_run(CommandCall& call);
CommandResult python_job_cancel(CommandCall& call);
CommandResult python_model_info(CommandCall& call);
CommandResult python_model_download(CommandCall& call);
CommandResult python_model_cancel_download(CommandCall& call);
CommandResult python_model_delete(CommandCall& call);

}  // namespace quill::commands

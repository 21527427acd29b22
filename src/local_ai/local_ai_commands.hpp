// The page's commands of the text engine, the model folder, the residency
// budget and the hardware report. Each decodes its arguments in the
// catalogue's order and returns the first argument error as it is.
//
//   local_ai_generate (S)         app; state LocalAiState; "request": GenerateRequest; "onEvent": channel
//                                 -> the generation id; the GenEvents follow on the channel
//   local_ai_cancel_generate (S)  app; state LocalAiState; "genId": u32 -> null
//   local_ai_status (S)           state LocalAiState -> LocalAiStatus
//   local_ai_set_memory_limits (S) "enforced": bool -> null
//   local_ai_list_models (S)      app -> [InstalledModel]
//   local_ai_model_info (A)       app; "file": text -> TextModelInfo
//   local_ai_unload (A)           app -> null (waits for the engine)
//   local_ai_delete_model (A)     app; "file": text -> null (waits for the engine)
//   local_ai_hardware (A)         -> HardwareInfo
//
// Synchronous (S) bodies return at once; asynchronous (A) ones block and run
// on the blocking pool.
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult local_ai_generate(CommandCall& call);
CommandResult local_ai_cancel_generate(CommandCall& call);
CommandResult local_ai_status(CommandCall& call);
CommandResult local_ai_set_memory_limits(CommandCall& call);
CommandResult local_ai_list_models(CommandCall& call);
CommandResult local_ai_model_info(CommandCall& call);
CommandResult local_ai_unload(CommandCall& call);
CommandResult local_ai_delete_model(CommandCall& call);
CommandResult local_ai_hardware(CommandCall& call);

}  // namespace quill::commands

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
// Model files (model_files_commands.cpp):
//   local_ai_download_model (A)   app; "request": DownloadRequest; "onEvent" -> "done" | "cancelled"
//   local_ai_cancel_download (S)  state LocalAiState; "file" -> null
//   local_ai_pick_import_source (A)  app; "kind"; "extensions" -> the chosen path or null
//   local_ai_inspect_import (A)   "path"; "all" -> ImportListing
//   local_ai_import_model (A)     app; "request": ImportRequest; "onEvent" -> [ImportedFile]
//   local_ai_remove_custom_model (S) app; "runtime"; "id" -> null
//   local_ai_custom_download (A)  app; "request": CustomFileDownload; "onEvent" -> "done" | "cancelled"
//   local_ai_custom_cancel (S)    app; "id" -> null
//   local_ai_custom_status (S)    app; "id"; "paths" -> [size or null]
//   local_ai_custom_folder (S)    app; "id" -> the folder's path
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

CommandResult local_ai_download_model(CommandCall& call);
CommandResult local_ai_cancel_download(CommandCall& call);
CommandResult local_ai_pick_import_source(CommandCall& call);
CommandResult local_ai_inspect_import(CommandCall& call);
CommandResult local_ai_import_model(CommandCall& call);
CommandResult local_ai_remove_custom_model(CommandCall& call);
CommandResult local_ai_custom_download(CommandCall& call);
CommandResult local_ai_custom_cancel(CommandCall& call);
CommandResult local_ai_custom_status(CommandCall& call);
CommandResult local_ai_custom_folder(CommandCall& call);

}  // namespace quill::commands

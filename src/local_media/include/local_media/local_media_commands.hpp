// The page's commands of the media programs (S: synchronous, A: on the
// blocking pool).
//
//   local_media_supported (S)           -> list of kinds and sound engines
//   local_media_cancel (S)              state; "jobId": optional text -> null
//   local_media_generate (A)            app; "request": MediaRequest; "onEvent"; "jobId" -> picture or video bytes
//   local_media_mesh_generate (A)       app; "request": MeshRequest; "onEvent"; "jobId" -> .glb bytes
//   local_media_audio_generate (A)      app; "request": AudioRequest; "onEvent"; "jobId" -> WAV bytes
//   local_media_model_ready (S)         app; "model"; "files" -> Boolean
//   local_media_delete_model (S)        app; state; "model" -> null
//   local_media_delete_files (S)        app; state; "model"; "files" -> null
//   local_media_download_file (A)       app; "model", "file", "url", "sha256"?, "custom"?, "token"?, "onEvent"
//                                       -> "done" | "cancelled"
//   local_media_word_lists (S)          app -> list of WordList
//   local_media_download_word_list (A)  app; "file"; "onEvent" -> "done" | "cancelled"
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult local_media_supported(CommandCall& call);
CommandResult local_media_cancel(CommandCall& call);
CommandResult local_media_generate(CommandCall& call);
CommandResult local_media_mesh_generate(CommandCall& call);
CommandResult local_media_audio_generate(CommandCall& call);
CommandResult local_media_model_ready(CommandCall& call);
CommandResult local_media_delete_model(CommandCall& call);
CommandResult local_media_delete_files(CommandCall& call);
CommandResult local_media_download_file(CommandCall& call);
CommandResult local_media_word_lists(CommandCall& call);
CommandResult local_media_download_word_list(CommandCall& call);

}  // namespace quill::commands

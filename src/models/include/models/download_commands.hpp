// The page's download commands over a download registry and the model
// store, with their arguments decoded in the catalogue's key order:
//   local_ai_download_model  request, onEvent              -> "done" | "cancelled"
//   local_ai_cancel_download file                          -> null (at once)
//   local_stt/tts/ocr_download_file
//                            model, file, url, sha256, custom, token, onEvent -> null
//   local_image_download_file model, file, url, sha256, onEvent          -> null
// The engine commands reply null whether the file came, was there already or
// was cancelled: the last event on the channel tells which.
//
// The bodies of `quill::commands::local_ai_download_model` and the others
// call these with the registry of LocalAiState and the model store's rules.
// Blocking except the cancel command: asynchronous commands.
#pragma once

#include "commands/command.hpp"
#include "models/download_registry.hpp"
#include "models/model_download.hpp"

namespace quill::models {

commands::CommandResult run_download_model_command(commands::CommandCall& call, DownloadRegistry& registry,
                                                   const ModelStoreAccess& store);

commands::CommandResult run_cancel_download_command(commands::CommandCall& call, DownloadRegistry& registry);

commands::CommandResult run_engine_download_command(commands::CommandCall& call, EngineKind kind,
                                                    DownloadRegistry& registry, const ModelStoreAccess& store);

}  // namespace quill::models

// The page's speech-to-text commands and their blocking bodies.
//   local_stt_transcribe   (A)  app; body = the samples' bytes, headers "x-model", "x-language" -> transcript
//   local_stt_model_ready  (S)  app, "model" -> whether the three model files exist
//   local_stt_unload       (A)  app -> null
//   local_stt_delete_model (A)  app, "model" -> null
//   local_stt_download_file (A)  app, "model", "file", "url", "sha256", "custom", "token", "onEvent" -> null
// Model folders are local-models/stt/<id>.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "core/result.hpp"
#include "local_stt/local_stt_state.hpp"
#include "shell/app_handle.hpp"

namespace quill::local_stt {

// The files of a complete model, in the order readiness tests them.
const std::vector<std::string>& stt_model_files();

// Loads the model of `id` unless it is the loaded one, then transcribes.
// No language means "en".
Result<std::string> run_transcription(const shell::AppHandle& app, LocalSttState& state, std::string_view id,
                                      const std::optional<std::string>& language, std::span<const float> samples);

}  // namespace quill::local_stt

namespace quill::commands {

CommandResult local_stt_transcribe(CommandCall& call);
CommandResult local_stt_model_ready(CommandCall& call);
CommandResult local_stt_unload(CommandCall& call);
CommandResult local_stt_delete_model(CommandCall& call);
CommandResult local_stt_download_file(CommandCall& call);

}  // namespace quill::commands

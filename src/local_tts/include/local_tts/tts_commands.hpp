// The page's text-to-speech commands and their blocking bodies.
//   local_tts_speak        (A)  app, "request" (SpeakRequest) -> the WAV file's bytes (raw reply)
//   local_tts_model_ready  (S)  app, "model" -> whether the three model files exist
//   local_tts_unload       (A)  app -> null
//   local_tts_delete_model (A)  app, "model" -> null
//   local_tts_download_file (A)  app, "model", "file", "url", "sha256", "custom", "token", "onEvent" -> null
// Model folders are local-models/tts/<id>.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "core/result.hpp"
#include "local_tts/local_tts_state.hpp"
#include "local_tts/speak_request.hpp"
#include "shell/app_handle.hpp"

namespace quill::local_tts {

// The files of a complete model, in the order readiness tests them.
const std::vector<std::string>& tts_model_files();

// Loads the model of the request unless it is the loaded one, then speaks.
Result<Bytes> run_speech_synthesis(const shell::AppHandle& app, LocalTtsState& state, const SpeakRequest& request);

}  // namespace quill::local_tts

namespace quill::commands {

CommandResult local_tts_speak(CommandCall& call);
CommandResult local_tts_model_ready(CommandCall& call);
CommandResult local_tts_unload(CommandCall& call);
CommandResult local_tts_delete_model(CommandCall& call);
CommandResult local_tts_download_file(CommandCall& call);

}  // namespace quill::commands

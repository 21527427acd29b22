// The page's picture commands and their blocking bodies.
//   local_image_generate     (A)  app, "request" (GenerateImageRequest) -> PNG bytes
//   local_image_model_ready  (S)  app, "model" -> whether the family's files exist
//   local_image_unload       (A)  app -> null
//   local_image_delete_model (A)  app, "model" -> null
//   local_image_download_file (A) app, "model", "file", "url", "sha256", "onEvent" -> null
// Model folders are local-models/image/<id>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "core/result.hpp"
#include "local_image/image_request.hpp"
#include "local_image/local_image_state.hpp"
#include "shell/app_handle.hpp"

namespace quill::local_image {

// Loads the model of the request unless it is the loaded one, then
// generates its picture.
Result<std::vector<std::uint8_t>> run_image_generation(const shell::AppHandle& app, LocalImageState& state,
                                                       const GenerateImageRequest& request);

}  // namespace quill::local_image

namespace quill::commands {

CommandResult local_image_generate(CommandCall& call);
CommandResult local_image_model_ready(CommandCall& call);
CommandResult local_image_unload(CommandCall& call);
CommandResult local_image_delete_model(CommandCall& call);
CommandResult local_image_download_file(CommandCall& call);

}  // namespace quill::commands

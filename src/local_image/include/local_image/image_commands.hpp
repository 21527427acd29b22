// The page's picture commands and their blocking bodies.
//   local_image_generate     (A)  app, "request" (GenerateImageRequest) -> PNG bytes
//   local_image_model_ready  (S)  app, "model" -> whether the family's files exist
//   local_image_unload       (A)  app -> null
//   local_image_delete_model (A)  app, "model" -> null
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

namespace quill::image {

// local-models/image/<id> (the folders above it created on demand).
Result<std::filesystem::path> image_model_dir(const shell::AppHandle& app, std::string_view id);

// Loads the model of the request unless it is the loaded one, then
// generates its picture.
Result<std::vector<std::uint8_t>> run_image_generation(const shell::AppHandle& app, LocalImageState& state,
                                                       const GenerateImageRequest& request);

// Whether every file of the id's family is in its folder.
Result<bool> image_model_ready(const shell::AppHandle& app, std::string_view id);

// Drops the loaded engine, waiting for a running generation.
void unload_image_engine(LocalImageState& state);

// Drops the engine when it was loaded for `id`, then removes the model's
// folder.
Status delete_image_model_files(const shell::AppHandle& app, LocalImageState& state, std::string_view id);

}  // namespace quill::image

namespace quill::commands {

CommandResult local_image_generate(CommandCall& call);
CommandResult local_image_model_ready(CommandCall& call);
CommandResult local_image_unload(CommandCall& call);
CommandResult local_image_delete_model(CommandCall& call);

}  // namespace quill::commands

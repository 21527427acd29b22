// Custom models: models the user added, each in a folder of its own,
// local-models/custom/<id> (or <runtime folder>/<id> for an import of the
// media, speech and OCR runtimes), holding files by relative paths of up to
// eight parts.
//
// Thread-safe; the functions only touch the file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/model_store.hpp"

namespace shell {
class AppHandle;
}

namespace quill::local_ai {

// 1 to 511 bytes, at most 8 parts split at '/', each part 1 to 199 bytes of
// ASCII letters, digits, '-', '.' and '_', not beginning with '.', and no
// ".." anywhere. The path back, or "invalid file path: <path>".
Result<std::string> validate_relative_path(std::string_view path);

// local-models/custom/<id> for a valid custom model id; creates the
// `custom` folder but not the model's own.
Result<std::filesystem::path> custom_model_folder(const shell::AppHandle& app, std::string_view id);

// The checked relative path's parts appended to `folder`.
Result<std::filesystem::path> custom_file_path(const std::filesystem::path& folder, std::string_view path);

// Removes the custom model `id` of `runtime`: a link itself, a folder with
// everything in it without following the links inside. Nothing there is no
// error. "text models are removed by file" for the text runtime.
Status remove_custom_model(const shell::AppHandle& app, models::ModelRuntime runtime, std::string_view id);

}  // namespace quill::local_ai

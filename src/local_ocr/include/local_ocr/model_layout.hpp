// Where an OCR model lives and which engine reads it: every model has its
// own folder, named by its id, in the `ocr` subfolder of `local-models`. A
// folder holding both model.gguf and mmproj.gguf is a llama.cpp vision
// model; any other is taken for a transformer model.
//
// Thread-safe; only ocr_model_dir creates folders (the `ocr` subfolder).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace shell {
class AppHandle;
}

namespace quill::local_ocr {

inline constexpr std::string_view k_llama_model_file = "model.gguf";
inline constexpr std::string_view k_llama_projector_file = "mmproj.gguf";

// The transformer model's files, in the order the residency estimate and
// the readiness check take them.
const std::vector<std::string>& transformer_model_files();

// The model's folder (the `ocr` subfolder is made on demand, the model's own
// folder is not). Fails with the id's message or the store's folder message.
Result<std::filesystem::path> ocr_model_dir(const shell::AppHandle& app, std::string_view id);

// True when both model.gguf and mmproj.gguf exist in `folder` (any kind of
// entry).
bool is_llama_ocr_model(const std::filesystem::path& folder);

// True when the transformer's three files exist, else whether the folder is
// a llama.cpp vision model.
bool ocr_model_files_ready(const std::filesystem::path& folder);

}  // namespace quill::local_ocr

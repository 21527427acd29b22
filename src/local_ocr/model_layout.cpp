/*
 * Maps a model id to its folder and tells from the files present which engine can run it; either
 * complete set makes the folder ready.
 */
#include "local_ocr/model_layout.hpp"

#include <system_error>

#include "models/model_store.hpp"
#include "models/model_folder.hpp"

namespace quill::local_ocr {

namespace fs = std::filesystem;

const std::vector<std::string>& transformer_model_files() {
    // Made on first use and shared afterwards, so the returned reference stays valid for later
    // callers.
    static const std::vector<std::string> files{"config.json", "tokenizer.json", "model.safetensors"};
    return files;
}

Result<fs::path> ocr_model_dir(const shell::AppHandle& app, std::string_view id) {
    return models::model_dir(app, {"ocr", &models::validate_ocr_model_id}, id);
}

bool is_llama_ocr_model(const fs::path& folder) {
    return models::model_files_present(folder, {std::string(k_llama_model_file), std::string(k_llama_projector_file)});
}

bool ocr_model_files_ready(const fs::path& folder) {
    return models::model_files_present(folder, transformer_model_files()) || is_llama_ocr_model(folder);
}

}  // namespace quill::local_ocr

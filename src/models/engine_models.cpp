/*
 * Resolves a model's folder from its id, then checks that folder for the listed files.
 */
#include "models/engine_models.hpp"

#include "models/model_store.hpp"

namespace quill::models {

Result<bool> engine_model_ready(const shell::AppHandle& app, const ModelFolder& where, std::string_view id,
                                const std::vector<std::string>& files) {
    auto folder = model_dir(app, where, id);
    // A failed folder lookup reaches the caller as an error, not as false.
    if (!folder) return fail(std::move(folder.error()));
    return model_files_present(*folder, files);
}

}  // namespace quill::models

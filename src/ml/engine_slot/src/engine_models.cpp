/*
 * Maps a model id to its folder under the models' root and answers whether its files are there;
 * engine_model_ready goes through engine_model_dir, which only builds the path.
 */
#include "ml/engine_models.hpp"

#include "local_ai/model_store.hpp"

namespace quill::ml {

Result<std::filesystem::path> engine_model_dir(const shell::AppHandle& app, const EngineModels& models,
                                               std::string_view id) {
    auto root = local_models_dir(app, models.subfolder);
    if (!root) return fail(std::move(root.error()));
    return *root / std::string(id);
}

Result<bool> engine_model_ready(const shell::AppHandle& app, const EngineModels& models, std::string_view id,
                                const std::vector<std::string>& files) {
    // Validated before the id becomes a path component, because engine_model_dir joins it as
    // given.
    auto valid = models.validate_id(id);
    if (!valid) return fail(std::move(valid.error()));
    auto folder = engine_model_dir(app, models, id);
    if (!folder) return fail(std::move(folder.error()));
    return model_files_present(*folder, files);
}

}  // namespace quill::ml

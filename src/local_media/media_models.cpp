/*
 * Says where media models and word lists live on disk and which ids and files belong there.
 * Folders come from the models library with the media engine's own id check, and word lists sit in
 * a separate folder per version. The fixed table of word lists feeds both the listing and the
 * download.
 */
#include "local_media/media_models.hpp"

#include <system_error>

#include "models/model_folder.hpp"
#include "models/model_store.hpp"

namespace quill::local_media {

namespace fs = std::filesystem;

Status validate_media_model_id(std::string_view id) {
    // The validator's success value is dropped; callers here need only the error, if there is one.
    if (auto valid = models::validate_model_id(models::engine_kind::media, id); !valid)
        return fail(std::move(valid.error()));
    return {};
}

// Only the prefix is compared, with case: "custom-a" matches and "Custom-a" does not. It does not
// show that the rest of the id is valid.
bool is_custom_model_id(std::string_view id) { return id.starts_with("custom-"); }

Result<fs::path> media_models_dir(const shell::AppHandle& app) { return models::local_models_dir(app, "media"); }

Result<fs::path> media_model_dir(const shell::AppHandle& app, std::string_view id) {
    const auto check = [](std::string_view given) { return models::validate_model_id(models::engine_kind::media, given); };
    // The plus sign turns the captureless lambda into a plain function pointer. The id check is
    // handed to model_dir along with the folder name.
    return models::model_dir(app, {"media", +check}, id);
}

bool is_regular_file_at(const fs::path& path) {
    // No expected size is given, so a partly filled regular file would pass as well.
    return models::model_file_there(path, {.regular_file_only = true, .bytes = std::nullopt});
}

// Static storage keeps references and row pointers valid for the whole run. The row count is part
// of the type, so adding a row means changing it here and in the declaration.
const std::array<WordListRow, 8>& word_list_table() {
    static constexpr std::array<WordListRow, 8> rows{{
        {"clip_merges.txt", 524'619, "9fd691f7c8039210e0fced15865466c65820d09b63988b0174bfe25de299051a"},
        {"qwen2_merges.txt", 1'671'839, "599bab54075088774b1733fde865d5bd747cbcc7a547c5bc12610e874e26f5e3"},
        {"mistral_merges.txt", 3'127'364, "ac79ec80145198ae5419ce3433b56fa092d415d5ef483b58cb7a4a0dc0df5b7b"},
        {"mistral_vocab.json", 2'734'677, "4e4dff59cfaa56c8ed81da3bfade724bc6ca3b3f88f1e7390afb25075454dd4e"},
        {"t5_tokenizer.json", 1'455'096, "3166cd247de723aaa827b0c868b201d2b56f48a9cee0f5c4781a6afb1b32994e"},
        {"umt5_tokenizer.json", 9'147'613, "24568697871e6c50515a706cb0c62d059738bb4a903054abd1fc9db78a2eddd7"},
        {"gemma_merges.txt", 5'670'963, "78af4bf693705857889358be7b8296932f129d37a9ebaeb21b2cd79acd587265"},
        {"gemma_vocab.json", 4'829'452, "b8aed3d2a53d5328fe436a92b59902b610986e96ee16ee8927743bba7f5c39a4"},
    }};
    return rows;
}

Result<fs::path> word_lists_dir(const shell::AppHandle& app) {
    auto root = models::local_models_dir(app, "sd-word-lists");
    if (!root) return fail(std::move(root.error()));
    // With the version in the path, lists of another version are not taken for the current ones.
    return *root / k_word_lists_version;
}

}  // namespace quill::local_media

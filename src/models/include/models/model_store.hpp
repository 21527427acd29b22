// The model store: every on-device model lives under the `local-models`
// folder of the application's data folder (text models at its top, the
// engines' models in `stt`, `tts`, `image`, `ocr`, custom files in `custom`,
// and the media programs' folders). Names that come from the page are
// checked here before they are joined to a folder, so none can reach outside
// the folder it is joined to.
//
// Thread-safe: the checks are pure; local_models_dir only creates folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "models/engine_kind.hpp"

namespace shell {
class AppHandle;
}

namespace quill::models {

// A model file name from the page: ends in one of .gguf .onnx .bin
// .safetensors .mmproj .json .ckpt .txt .pt .pth (case-sensitive), at most
// 255 bytes, does not begin with '.', holds only ASCII letters, digits, '-',
// '.' and '_', and no "..". Else "invalid model file name: <name>".
Result<std::string> validate_model_file_name(std::string_view name);

// The one rule of model ids, with each kind's limits: `prefix` (may be empty)
// and then at least one more byte, at most `max_bytes` in all, only ASCII
// letters (lower-case ones only when `lower_case_only`), digits, '-', '.'
// and '_', not beginning with '.', no "..". Else `message` followed by the id.
struct ModelIdRule {
    std::string_view message;  // "invalid stt model id: "
    std::size_t max_bytes = 0;
    bool lower_case_only = false;
    std::string_view prefix;
};
Result<std::string> check_model_id(const ModelIdRule& rule, std::string_view id);

// The rule of one kind's model ids: the speech-to-text, text-to-speech,
// image and OCR engines 127 bytes of either case ("invalid <subfolder> model
// id: "), the media programs 95 bytes in lower case ("invalid model id: ");
// other kinds have no ids of their own and get the engines' limits with
// "invalid model id: ".
const ModelIdRule& model_id_rule(EngineKind kind);
Result<std::string> validate_model_id(EngineKind kind, std::string_view id);

// The user's own models: "custom-" and lower-case ASCII letters, digits,
// '-', '.', '_'; 8 to 95 bytes; no "..". Else "invalid custom model id: <id>".
inline constexpr ModelIdRule k_custom_model_ids{"invalid custom model id: ", 95, true, "custom-"};
Result<std::string> validate_custom_model_id(std::string_view id);

// validate_model_id of the speech-to-text, text-to-speech, image and OCR
// engines.
Result<std::string> validate_stt_model_id(std::string_view id);
Result<std::string> validate_tts_model_id(std::string_view id);
Result<std::string> validate_image_model_id(std::string_view id);
Result<std::string> validate_ocr_model_id(std::string_view id);

// The `local-models` folder, or its subfolder (lower-case ASCII letters and
// '-' only), created with its parents on every call. Fails with "no app data
// dir: <error>", "invalid models subdir: <name>" or "create models dir:
// <error>".
Result<std::filesystem::path> local_models_dir(const shell::AppHandle& app,
                                               std::optional<std::string_view> subfolder = std::nullopt);
Result<std::filesystem::path> local_models_root(const shell::AppHandle& app);

// Where one kind of model lives: local-models/<subfolder>/<id>, and the rule
// its ids follow (none: ids chosen by the application, taken as given).
struct ModelFolder {
    std::string_view subfolder;                               // "stt"
    Result<std::string> (*check_id)(std::string_view id);  // validate_stt_model_id, ...
};

// The folder of model `id`: the id checked by its rule first (its message),
// then local-models/<subfolder> created on demand (local_models_dir's
// messages); the model's own folder is not created.
Result<std::filesystem::path> model_dir(const shell::AppHandle& app, const ModelFolder& where, std::string_view id);

// True exactly when `name` passes validate_model_file_name and folder/name
// is a regular file (symbolic links followed; see model_file_there). Never
// fails.
bool model_file_present(const std::filesystem::path& folder, std::string_view name);

// The runtime an imported or custom model is meant for.
// persistent format (JSON strings): never renumber
enum class ModelRuntime : std::uint8_t { text, media, stt, tts, ocr, files };

std::string_view model_runtime_name(ModelRuntime runtime);
// The subfolder of `local-models` for a runtime; none for "text".
std::optional<std::string_view> runtime_folder(ModelRuntime runtime);

}  // namespace quill::models

namespace quill::json {
// "text", "media", "stt", "tts", "ocr", "files"; any other string fails with
// "unknown variant `x`, expected one of `text`, `media`, ...".
template <>
inline constexpr auto enum_names<models::ModelRuntime> =
    names_of<models::ModelRuntime>({{models::ModelRuntime::text, "text"},
                                    {models::ModelRuntime::media, "media"},
                                    {models::ModelRuntime::stt, "stt"},
                                    {models::ModelRuntime::tts, "tts"},
                                    {models::ModelRuntime::ocr, "ocr"},
                                    {models::ModelRuntime::files, "files"}});
}  // namespace quill::json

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

namespace shell {
class AppHandle;
}

namespace quill {

// A model file name from the page: ends in one of .gguf .onnx .bin
// .safetensors .mmproj .json .ckpt .txt .pt .pth (case-sensitive), at most
// 255 bytes, does not begin with '.', holds only ASCII letters, digits, '-',
// '.' and '_', and no "..". Else "invalid model file name: <name>".
Result<std::string> validate_model_file_name(std::string_view name);

// "custom-" and lower-case ASCII letters, digits, '-', '.', '_'; 8 to 95
// bytes; no "..". Else "invalid custom model id: <id>".
Result<std::string> validate_custom_model_id(std::string_view id);

// The model ids of the speech-to-text, text-to-speech, image and OCR
// engines: 1 to 127 bytes of ASCII letters, digits, '-', '.' and '_', not
// beginning with '.', no "..". Else "invalid <engine> model id: <id>".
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

// True exactly when `name` passes validate_model_file_name and folder/name
// is a regular file (symbolic links followed). Never fails.
bool model_file_present(const std::filesystem::path& folder, std::string_view name);

// The runtime an imported or custom model is meant for.
// persistent format (JSON strings): never renumber
enum class ModelRuntime : std::uint8_t { text, media, stt, tts, ocr, files };

std::string_view model_runtime_name(ModelRuntime runtime);
// The subfolder of `local-models` for a runtime; none for "text".
std::optional<std::string_view> runtime_folder(ModelRuntime runtime);

}  // namespace quill

namespace quill::json {
// "text", "media", "stt", "tts", "ocr", "files"; any other string fails with
// "unknown variant `x`, expected one of `text`, `media`, ...".
template <>
inline constexpr auto enum_names<ModelRuntime> = names_of<ModelRuntime>({{ModelRuntime::text, "text"},
                                                                         {ModelRuntime::media, "media"},
                                                                         {ModelRuntime::stt, "stt"},
                                                                         {ModelRuntime::tts, "tts"},
                                                                         {ModelRuntime::ocr, "ocr"},
                                                                         {ModelRuntime::files, "files"}});
}  // namespace quill::json

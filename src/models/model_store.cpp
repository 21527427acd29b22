/*
 * Decides which model names and ids are acceptable and where the models lie on disk. Ids go
 * through check_model_id with a rule chosen by engine kind, file names through a fixed list of
 * endings, and text that passes comes back unchanged for use in a path. local_models_dir builds
 * and creates the folders below the app's data folder, and model_dir joins an id to one of them.
 */
#include "models/model_store.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "models/model_folder.hpp"
#include "shell/app_handle.hpp"

namespace quill::models {
namespace {

// The ranges are spelled out, so the answer does not depend on the locale, and the bytes of
// non-ASCII UTF-8 text are refused.
bool name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// True for an empty string, so a caller that needs some text has to test for emptiness itself.
bool all_of(std::string_view s, bool (*pass)(unsigned char)) {
    return std::all_of(s.begin(), s.end(), [pass](char c) { return pass(static_cast<unsigned char>(c)); });
}

bool id_char(unsigned char c, bool lower_case_only) {
    return (c >= 'a' && c <= 'z') || (!lower_case_only && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
}

constexpr ModelIdRule k_stt_ids{"invalid stt model id: ", 127, false, ""};
constexpr ModelIdRule k_tts_ids{"invalid tts model id: ", 127, false, ""};
constexpr ModelIdRule k_image_ids{"invalid image model id: ", 127, false, ""};
constexpr ModelIdRule k_ocr_ids{"invalid ocr model id: ", 127, false, ""};
// Media ids have the strictest rule here: at most 95 bytes and no upper case.
constexpr ModelIdRule k_media_ids{"invalid model id: ", 95, true, ""};
constexpr ModelIdRule k_other_ids{"invalid model id: ", 127, false, ""};

}  // namespace

Result<std::string> validate_model_file_name(std::string_view name) {
    // Endings are compared with their case, so model.GGUF is refused.
    static constexpr std::array<std::string_view, 10> suffixes = {
        ".gguf", ".onnx", ".bin", ".safetensors", ".mmproj", ".json", ".ckpt", ".txt", ".pt", ".pth"};
    const bool suffix_ok =
        std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
    // The allowed characters leave out both slashes, so the name stays a single path part. The dot
    // rules refuse .gguf, which is nothing but an ending, and a..b.gguf.
    const bool ok = suffix_ok && name.size() <= 255 && !name.starts_with('.') && all_of(name, name_char) &&
                    name.find("..") == std::string_view::npos;
    if (!ok) return fail("invalid model file name: " + std::string(name));
    return std::string(name);
}

Result<std::string> check_model_id(const ModelIdRule& rule, std::string_view id) {
    const auto allowed = [&](char c) { return id_char(static_cast<unsigned char>(c), rule.lower_case_only); };
    // The id must be longer than the prefix: an empty prefix makes this refuse an empty id, and a
    // prefix such as custom- makes it refuse the bare prefix.
    const bool ok = id.size() > rule.prefix.size() && id.size() <= rule.max_bytes && id.starts_with(rule.prefix) &&
                    id.front() != '.' && std::all_of(id.begin(), id.end(), allowed) &&
                    id.find("..") == std::string_view::npos;
    if (!ok) return fail(std::string(rule.message) + std::string(id));
    return std::string(id);
}

const ModelIdRule& model_id_rule(EngineKind kind) {
    switch (kind) {
        case engine_kind::speech_to_text: return k_stt_ids;
        case engine_kind::text_to_speech: return k_tts_ids;
        case engine_kind::image: return k_image_ids;
        case engine_kind::ocr: return k_ocr_ids;
        case engine_kind::media: return k_media_ids;
        default: return k_other_ids;
    }
}

Result<std::string> validate_model_id(EngineKind kind, std::string_view id) {
    return check_model_id(model_id_rule(kind), id);
}

Result<std::string> validate_custom_model_id(std::string_view id) { return check_model_id(k_custom_model_ids, id); }

Result<std::string> validate_stt_model_id(std::string_view id) {
    return validate_model_id(engine_kind::speech_to_text, id);
}
Result<std::string> validate_tts_model_id(std::string_view id) {
    return validate_model_id(engine_kind::text_to_speech, id);
}
Result<std::string> validate_image_model_id(std::string_view id) { return validate_model_id(engine_kind::image, id); }
Result<std::string> validate_ocr_model_id(std::string_view id) { return validate_model_id(engine_kind::ocr, id); }

// A kind without a folder, such as text, gives an empty name, which local_models_dir refuses
// instead of taking it for the root.
std::string_view engine_subfolder(EngineKind kind) {
    switch (kind) {
        case engine_kind::image: return "image";
        case engine_kind::speech_to_text: return "stt";
        case engine_kind::text_to_speech: return "tts";
        case engine_kind::ocr: return "ocr";
        case engine_kind::mesh: return "mesh";
        case engine_kind::media: return "media";
        default: return "";
    }
}

Result<std::filesystem::path> local_models_dir(const shell::AppHandle& app, std::optional<std::string_view> subfolder) {
    const std::filesystem::path& data = app.dirs().data;
    if (data.empty()) return fail("no app data dir: the application's data folder is unknown");
    std::filesystem::path dir = data / "local-models";
    if (subfolder) {
        auto sub_char = [](unsigned char c) { return (c >= 'a' && c <= 'z') || c == '-'; };
        // Without dots or slashes the subfolder can only be one folder directly below
        // local-models. An empty name is an error, unlike an absent subfolder, which means the
        // root.
        if (subfolder->empty() || !all_of(*subfolder, sub_char))
            return fail("invalid models subdir: " + std::string(*subfolder));
        dir /= std::string(*subfolder);
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("create models dir: " + ec.message());
    return dir;
}

Result<std::filesystem::path> local_models_root(const shell::AppHandle& app) { return local_models_dir(app); }

// Only the parent folder is created here; the model's own folder may not exist yet. Without a
// check_id the id is joined as given.
Result<std::filesystem::path> model_dir(const shell::AppHandle& app, const ModelFolder& where, std::string_view id) {
    std::string checked(id);
    if (where.check_id) {
        auto valid = where.check_id(id);
        if (!valid) return fail(std::move(valid.error()));
        checked = std::move(*valid);
    }
    auto root = local_models_dir(app, where.subfolder);
    if (!root) return fail(std::move(root.error()));
    return *root / checked;
}

bool model_file_present(const std::filesystem::path& folder, std::string_view name) {
    // The name is checked first, so an unacceptable name counts as absent and the disk is not
    // asked about it.
    return validate_model_file_name(name) && model_file_there(folder / std::string(name), {.regular_file_only = true, .bytes = std::nullopt});
}

std::string_view model_runtime_name(ModelRuntime runtime) { return json::enum_name(runtime); }

// None stands for the models root, where text models lie without a subfolder.
std::optional<std::string_view> runtime_folder(ModelRuntime runtime) {
    switch (runtime) {
        case ModelRuntime::text: return std::nullopt;
        case ModelRuntime::media: return "media";
        case ModelRuntime::stt: return "stt";
        case ModelRuntime::tts: return "tts";
        case ModelRuntime::ocr: return "ocr";
        case ModelRuntime::files: return "custom";
    }
    return std::nullopt;
}

}  // namespace quill::models

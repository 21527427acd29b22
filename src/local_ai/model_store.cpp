/*
 * Decides which model names and ids are acceptable and where model files live. The validators
 * return the text unchanged or an error that quotes it, and callers join just the accepted text to
 * a folder. The folder functions build on the application's data folder and create what is missing
 * as they go, so asking for a path also touches the disk.
 */
#include "local_ai/model_store.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "shell/app_handle.hpp"

namespace quill {
namespace {

// ASCII ranges are spelled out, so the result does not depend on the locale. No slash or backslash
// passes, which keeps a name to a single path component.
bool name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// An empty string passes, so callers that must refuse it check separately. The cast to unsigned
// char keeps bytes from 0x80 up from reaching the test as negative numbers.
bool all_of(std::string_view s, bool (*pass)(unsigned char)) {
    return std::all_of(s.begin(), s.end(), [pass](char c) { return pass(static_cast<unsigned char>(c)); });
}

Result<std::string> engine_model_id(std::string_view id, std::string_view message) {
    // A leading dot and ".." are refused because the id becomes a folder or file name: "a.b"
    // passes, while ".a" and "a..b" do not.
    const bool ok = !id.empty() && id.size() <= 127 && id.front() != '.' && all_of(id, name_char) &&
                    id.find("..") == std::string_view::npos;
    if (!ok) return fail(std::string(message) + std::string(id));
    return std::string(id);
}


}  // namespace

Result<std::string> validate_model_file_name(std::string_view name) {
    static constexpr std::array<std::string_view, 10> suffixes = {
        ".gguf", ".onnx", ".bin", ".safetensors", ".mmproj", ".json", ".ckpt", ".txt", ".pt", ".pth"};
    const bool suffix_ok =
        std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
    // An empty name needs no check of its own, since it has no suffix. ".gguf" alone falls to the
    // leading dot rule, and "A.GGUF" is refused because suffixes compare by case.
    const bool ok = suffix_ok && name.size() <= 255 && !name.starts_with('.') && all_of(name, name_char) &&
                    name.find("..") == std::string_view::npos;
    if (!ok) return fail("invalid model file name: " + std::string(name));
    return std::string(name);
}

Result<std::string> validate_custom_model_id(std::string_view id) {
    auto custom_char = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    };
    // "custom-" is 7 characters, so the minimum of 8 demands at least one more. Capitals are
    // refused, so two ids cannot differ by case alone.
    const bool ok = id.size() >= 8 && id.size() <= 95 && id.starts_with("custom-") && all_of(id, custom_char) &&
                    id.find("..") == std::string_view::npos;
    if (!ok) return fail("invalid custom model id: " + std::string(id));
    return std::string(id);
}

Result<std::string> validate_stt_model_id(std::string_view id) { return engine_model_id(id, "invalid stt model id: "); }
Result<std::string> validate_tts_model_id(std::string_view id) { return engine_model_id(id, "invalid tts model id: "); }
Result<std::string> validate_image_model_id(std::string_view id) {
    return engine_model_id(id, "invalid image model id: ");
}
Result<std::string> validate_ocr_model_id(std::string_view id) { return engine_model_id(id, "invalid ocr model id: "); }

Result<std::filesystem::path> local_models_dir(const shell::AppHandle& app, std::optional<std::string_view> subfolder) {
    const std::filesystem::path& data = app.dirs().data;
    if (data.empty()) return fail("no app data dir: the application's data folder is unknown");
    std::filesystem::path dir = data / "local-models";
    if (subfolder) {
        // Narrower than name_char: without dots or digits, a subfolder can be neither ".." nor
        // hidden.
        auto sub_char = [](unsigned char c) { return (c >= 'a' && c <= 'z') || c == '-'; };
        if (subfolder->empty() || !all_of(*subfolder, sub_char))
            return fail("invalid models subdir: " + std::string(*subfolder));
        dir /= std::string(*subfolder);
    }
    std::error_code ec;
    // An existing folder is not an error, so this can run on each call.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("create models dir: " + ec.message());
    return dir;
}

Result<std::filesystem::path> local_models_root(const shell::AppHandle& app) { return local_models_dir(app); }

bool model_file_present(const std::filesystem::path& folder, std::string_view name) {
    // An invalid name counts as absent, and the path is not built from it.
    if (!validate_model_file_name(name)) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / std::string(name), ec);
}

std::string_view model_runtime_name(ModelRuntime runtime) { return json::enum_name(runtime); }

// No value means the models root itself, which is where text models lie; local_models_dir takes
// the result as its subfolder.
std::optional<std::string_view> runtime_folder(ModelRuntime runtime) {
    switch (runtime) {
        case ModelRuntime::text: return std::nullopt;
        case ModelRuntime::media: return "media";
        case ModelRuntime::stt: return "stt";
        case ModelRuntime::tts: return "tts";
        case ModelRuntime::ocr: return "ocr";
        case ModelRuntime::files: return "custom";
    }
    // Reached for a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new runtime is left out.
    return std::nullopt;
}

}  // namespace quill

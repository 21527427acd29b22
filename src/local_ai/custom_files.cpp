/*
 * Checks the relative file paths of custom models, turns them into paths under a folder, and
 * removes a whole model by its id. Text from the caller goes through a check before it is joined
 * to a folder: validate_relative_path for files, the models' id check for ids.
 */
#include "local_ai/custom_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/remove_tree.hpp"
#include "core/unique_fd.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;

bool path_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool part_ok(std::string_view part) {
    if (part.empty() || part.size() > 199 || part.starts_with('.') || part == "..") return false;
    for (char c : part)
        if (!path_char(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// Allows at most 511 bytes and 8 parts. "a/b.gguf" passes with two parts; "/a", "a/" and "a//b"
// fail on an empty part, and "a..b" fails because two dots in a row are refused anywhere.
Result<std::string> validate_relative_path(std::string_view path) {
    auto refuse = [&] { return fail("invalid file path: " + std::string(path)); };
    if (path.empty() || path.size() > 511 || path.find("..") != std::string_view::npos) return refuse();
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (++parts > 8 || !part_ok(part)) return refuse();
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(path);
}

Result<fs::path> custom_model_folder(const shell::AppHandle& app, std::string_view id) {
    return models::model_dir(app, {"custom", &models::validate_custom_model_id}, id);
}

// The check rules out empty parts, so no leading slash can get here; appending an absolute path
// with /= would discard the folder.
Result<fs::path> custom_file_path(const fs::path& folder, std::string_view path) {
    auto checked = validate_relative_path(path);
    if (!checked) return fail(std::move(checked.error()));
    fs::path out = folder;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = checked->find('/', start);
        out /= checked->substr(start, slash == std::string::npos ? slash : slash - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

Status remove_custom_model(const shell::AppHandle& app, models::ModelRuntime runtime, std::string_view id) {
    auto checked = models::validate_custom_model_id(id);
    if (!checked) return fail(std::move(checked.error()));
    // A runtime without a folder has no model directory to remove, so it is refused.
    const auto sub = models::runtime_folder(runtime);
    if (!sub) return fail("text models are removed by file");
    auto base = models::local_models_dir(app, *sub);
    if (!base) return fail(std::move(base.error()));
    std::error_code ec;
    // Looks at the entry itself, not at what a link points to, so a dangling link still counts as
    // present and is removed.
    const fs::file_status status = fs::symlink_status(*base / *checked, ec);
    if (ec || status.type() == fs::file_type::not_found) return {};  // nothing there (or unreadable): nothing to remove
    const UniqueFd basefd(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!basefd) return fail("delete failed: " + errno_text());
    // The name is resolved from the open directory, so the base path is not walked a second time.
    ec = remove_entry_at(basefd.get(), checked->c_str());
    if (ec) return fail("delete failed: " + io_error_text(ec));
    return {};
}

}  // namespace quill::local_ai

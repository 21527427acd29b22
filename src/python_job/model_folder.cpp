/*
 * Maps a model id and its manifest entries to paths on disk, and decides whether the folder may be
 * used for a job. The check runs from cheap to costly: manifest and availability, then a walk for
 * links and unlisted code, then the size and digest of the listed files. The first problem ends it
 * with a message, and success hands back the folder path. No result is cached, so each call looks
 * at the disk again.
 */
#include "python_job/model_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "models/model_folder.hpp"
#include "models/model_store.hpp"

namespace quill::python_job {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_digest_piece = 1'048'576;

// Ignores case, so "Tool.PY" gives "py" and counts as code. The lambda takes unsigned char because
// std::tolower is undefined for most negative values.
bool is_code_extension(const fs::path& name) {
    std::string ext = name.extension().string();
    if (ext.empty()) return false;
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view code : {"py", "pyc", "pyo", "pyd", "so", "dll", "dylib"})
        if (ext == code) return true;
    return false;
}

// Returns the first entry found that must not be there, as a path relative to the model folder.
// Unlisted files without a code extension are let through. prefix carries the path so far: "src"
// and the entry "a.py" give "src/a.py", the form the manifest uses.
std::optional<std::string> walk(const fs::path& folder, const std::string& prefix,
                                const std::set<std::string, std::less<>>& paths) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path name = it->path().filename();
        const std::string rel = prefix.empty() ? name.string() : prefix + "/" + name.string();
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return std::nullopt;
        // Tested before the directory and manifest checks, so a link is reported even under a
        // listed name and is not followed.
        if (status.type() == fs::file_type::symlink) return rel;
        if (status.type() == fs::file_type::directory) {
            // Reported whatever it holds, since Python can load bytecode from this folder in place
            // of compiling the source.
            if (name == "__pycache__") return rel;
            if (auto found = walk(it->path(), rel, paths)) return found;
            continue;
        }
        if (paths.contains(rel)) continue;
        if (is_code_extension(name)) return rel;
    }
    return std::nullopt;
}

Result<std::string> file_digest(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno_text());
    Sha256 hasher;
    std::vector<char> piece(k_digest_piece);
    while (true) {
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            // A signal can interrupt read before any data arrives; that is no failure, so the read
            // is tried again.
            if (errno == EINTR) continue;
            return fail(errno_text());
        }
        if (n == 0) break;
        hasher.update(piece.data(), static_cast<std::size_t>(n));
    }
    return hasher.hex_digest();
}

}  // namespace

Result<fs::path> python_model_dir(const shell::AppHandle& app, std::string_view id) {
    bool known = false;
    // The id becomes part of a path below, so only ids found in the manifest table get that far.
    for (const auto& entry : model_manifests()) known = known || entry.id == id;
    if (!known) return fail(std::string(id) + " is not a Python model the app knows");
    return models::model_dir(app, {"python", nullptr}, id);
}

// Appends one part at a time. In "src/a.py" the slash is at 3, so "src" goes in, start becomes 4,
// and the remainder "a.py" ends the loop.
fs::path python_model_file_path(const fs::path& folder, const ModelFile& file) {
    fs::path out = folder;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = file.path.find('/', start);
        out /= file.path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

bool python_model_file_present(const fs::path& folder, const ModelFile& file) {
    return models::model_file_there(python_model_file_path(folder, file),
                                    {.regular_file_only = true, .bytes = file.bytes});
}

std::optional<std::string> find_stray_model_file(const fs::path& folder,
                                                 const std::set<std::string, std::less<>>& manifest_paths) {
    return walk(folder, "", manifest_paths);
}

Result<fs::path> verify_model_folder(const shell::AppHandle& app, std::string_view id) {
    auto manifest = load_python_model_manifest(id);
    if (!manifest) return fail(std::move(manifest.error()));
    auto folder = python_model_dir(app, id);
    if (!folder) return fail(std::move(folder.error()));
    // An empty file list would pass the loop over files with nothing checked, so availability has
    // to be settled first.
    if (!manifest_available(*manifest)) return fail("not-available");
    std::set<std::string, std::less<>> paths;
    for (const auto& file : manifest->files) paths.insert(file.path);
    if (auto stray = find_stray_model_file(*folder, paths))
        return fail(*stray + " is in the model folder but is not part of the model; delete the model and download it again");
    for (const auto& file : manifest->files) {
        if (!python_model_file_present(*folder, file)) return fail("not-downloaded");
        // Weights are too large to hash before every job; their size is checked.
        if (file.path.ends_with(".safetensors")) continue;
        auto digest = file_digest(python_model_file_path(*folder, file));
        if (!digest) return fail(std::move(digest.error()));
        if (*digest != file.sha256)
            return fail(file.path + " changed after it was downloaded; delete the model and download it again");
    }
    return *folder;
}

}  // namespace quill::python_job

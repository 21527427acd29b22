/*
 * Decides which media files the page may load and whether a folder may be used for Folder Sync. A
 * file is tried against the synced folders one by one, and the first that accepts it adds its
 * canonical path to the asset scope. The folder check changes nothing: it tests the off-limits
 * list first, then the page's grants.
 */
#include "media_access/media_access.hpp"

#include <filesystem>

#include "core/private_files.hpp"
#include "file_scope/file_scope.hpp"
#include "file_scope/scope_keys.hpp"
#include "folder_sync_migrate/sync_settings.hpp"
#include "shell/scope/scope_path.hpp"

namespace quill::media_access {
namespace fs = std::filesystem;

bool is_media_extension(std::string_view ext) {
    static constexpr std::string_view k_media[] = {
        "mp4", "m4v", "mov",  "webm", "mkv", "avi",  "mp3", "wav", "m4a", "aac", "ogg", "opus", "flac",
        "aif", "aiff", "png", "jpg",  "jpeg", "gif", "webp", "avif", "svg", "glb", "hdr", "exr", "cube"};
    for (auto m : k_media)
        if (ext == m) return true;
    return false;
}

namespace {

// Compares whole components, so /a/sync2/x is not inside /a/sync, though the text starts the same.
// Both paths must be canonical, since ".." would be compared as a plain name.
bool inside(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *r) return false;
    }
    return true;
}

// The check of one root; empty when the file passes.
std::string check_root(shell::AppHandle& app, const std::string& root, std::string_view path, fs::path& canonical_file) {
    // Comes before either path is resolved, so for an ungranted folder the message does not tell
    // whether it or the file exists.
    if (!file_scope::is_granted_to_page(app, root)) return "that folder was not chosen in this app; choose it again";
    std::error_code ec;
    const fs::path croot = fs::canonical(root, ec);
    if (ec) return "sync folder unavailable: " + io_error_text(ec);
    // Resolves symlinks, so a link in the media folder that points elsewhere is judged by its
    // target.
    const fs::path cfile = fs::canonical(fs::path(path), ec);
    if (ec) return "media file unavailable: " + io_error_text(ec);
    if (!inside(cfile, croot)) return "file is outside the sync folder";
    if (!fs::is_regular_file(cfile, ec)) return "not a file";
    const std::string name = cfile.filename().string();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".mp4" has none, "clip.MP4" gives "mp4"
    // after the loop below.
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (dot == std::string::npos || dot == 0 || !is_media_extension(ext)) return "not a media file";
    const std::string parent = cfile.parent_path().filename().string();
    if (parent != "media" && parent != "assets") return "not in a media folder";
    canonical_file = cfile;
    return {};
}

}  // namespace

Status allow_media_file(shell::AppHandle& app, std::string_view path) {
    auto roots = folder_sync_migrate::folder_sync_roots(app);
    if (!roots) return fail(roots.error());
    std::string pending;
    for (const auto& root : *roots) {
        fs::path file;
        pending = check_root(app, root, path, file);
        if (pending.empty()) {
            // Grants the resolved path that was checked, not the text the page sent, which may
            // lead through links.
            app.asset_scope().allow_file(file);
            return {};
        }
    }
    return fail(pending);
}

bool folder_sync_granted(shell::AppHandle& app, std::string_view path) {
    // Both spellings are tested, so a link to an off-limits folder is refused too. If the path
    // cannot be resolved, only the given form is tested.
    std::vector<std::string> keys{file_scope::normalize_scope_path(path, false, false)};
    if (auto c = shell::scope::canonical_text(fs::path(path))) keys.push_back(file_scope::normalize_scope_path(*c, false, false));
    const auto off = file_scope::off_limits_folders(app);
    for (const auto& k : keys)
        if (file_scope::is_off_limits_folder(off, k)) return false;
    return file_scope::is_granted_to_page(app, path);
}

}  // namespace quill::media_access

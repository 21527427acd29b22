#include "publish_beside/publish_target.hpp"

#include <sys/stat.h>

#include "file_scope/file_scope.hpp"

namespace quill::publish_beside {
namespace fs = std::filesystem;

namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool has_extension_in(const fs::path& path, std::span<const std::string_view> kinds) {
    const std::string ext = path.extension().native();
    if (ext.size() < 2) return false;  // none, or a lone "."
    const std::string_view bare = std::string_view(ext).substr(1);
    for (auto kind : kinds)
        if (equals_ascii_ci(bare, kind)) return true;
    return false;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > k_max_name_bytes) return false;
    if (name.front() == '.' || name.back() == ' ') return false;
    constexpr std::string_view refused = "\"*/:<>?\\|";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || refused.find(static_cast<char>(c)) != std::string_view::npos) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

Result<PublishTarget> check_publish_target(shell::AppHandle& app, std::string_view video, std::string_view name) {
    // A NUL would end the path early for the system while the checks
    // here saw the whole text.
    if (video.empty() || video.front() != '/' || video.find('\0') != std::string_view::npos ||
        !has_extension_in(fs::path(video), k_video_kinds))
        return fail("that is not a video the app saved");
    if (!file_scope::is_granted_to_page(app, video)) return fail("that video was not chosen in this app");
    // The grant holds for the file a link leads to, so that file's folder is
    // where the companion goes, never the folder the link sits in.
    std::error_code ec;
    const fs::path path = fs::canonical(fs::path(video), ec);
    struct stat st{};
    if (ec || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("the video is not there");
    if (!file_scope::is_granted_to_page(app, path.native())) return fail("that video was not chosen in this app");
    if (!path.has_parent_path() || path.parent_path() == path) return fail("the video has no folder");
    if (!is_plain_file_name(name)) return fail("that is not a file name this can write");
    if (!has_extension_in(fs::path(name), k_companion_kinds))
        return fail("only captions and pictures are written beside a video");
    return PublishTarget{path.parent_path(), std::string(name)};
}

}  // namespace quill::publish_beside

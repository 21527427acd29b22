/*
 * Turns file system paths into one plain text form without doubled slashes or "." segments.
 * resolve_for_scope takes an absolute path that need not exist yet, while canonical_text gives a
 * value only for one that does. Both end in rebuild_path, which works on the text alone.
 */
#include "shell/scope/scope_path.hpp"

#include <system_error>

namespace shell::scope {
namespace fs = std::filesystem;

// Keeps ".." segments: "/a//./b/" becomes "/a/b", "./" becomes "." and an empty path stays empty.
std::string rebuild_path(const fs::path& path) {
    const std::string& text = path.native();
    std::string out;
    out.reserve(text.size());
    const bool absolute = !text.empty() && text[0] == '/';
    std::size_t i = 0;
    bool first = true;
    while (i <= text.size()) {
        const std::size_t slash = std::min(text.find('/', i), text.size());
        const std::string_view seg(text.data() + i, slash - i);
        if (!seg.empty() && seg != ".") {
            if (!first || absolute) out.push_back('/');
            out.append(seg);
            first = false;
        }
        i = slash + 1;
    }
    if (out.empty() && absolute) out = "/";
    if (out.empty() && !text.empty()) out = ".";
    return out;
}

quill::Result<std::string> resolve_for_scope(const fs::path& path) {
    if (!path.is_absolute()) return quill::fail("not an absolute path: " + path.string());
    // The system reads a path up to its first NUL byte, so "a.json\0.sp.txt"
    // would be tested as one file and opened as another.
    if (path.native().find('\0') != std::string::npos) return quill::fail("a path with a NUL byte");
    std::error_code ec;
    fs::path target = path;
    const auto st = fs::symlink_status(path, ec);
    if (!ec && fs::is_symlink(st)) {
        // weakly_canonical follows links only in the part that exists, so a link to a missing file
        // is read here first. A relative target counts from the link's own directory.
        fs::path link = fs::read_symlink(path, ec);
        if (ec) return quill::fail(ec.message());
        target = link.is_absolute() ? link : path.parent_path() / link;
    }
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec) return quill::fail(ec.message());
    return rebuild_path(resolved.lexically_normal());
}

std::optional<std::string> canonical_text(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return rebuild_path(c);
}

}  // namespace shell::scope

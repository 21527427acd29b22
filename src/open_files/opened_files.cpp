#include "open_files/opened_files.hpp"

#include <system_error>

#include "core/hex.hpp"
#include "shell/assets.hpp"

namespace quill::open_files {
namespace fs = std::filesystem;

namespace {

// Works on single bytes, so every byte of a multi-byte UTF-8 character is escaped. '%' must be
// listed, or a name holding "%20" would decode to a space.
bool must_escape(unsigned char c) {
    if (c < 0x20 || c >= 0x7f) return true;
    switch (c) {
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '%':
        case '\\':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::string> file_url(const fs::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text[0] != '/') return std::nullopt;
    std::string out = "file://";
    constexpr char hex[] = "0123456789ABCDEF";
    std::size_t i = 0;
    while (i < text.size()) {
        // Drop "." segments: "/a/./b" names "/a/b".
        if (text[i] == '/' && text.compare(i, 2, "/.") == 0 && (i + 2 == text.size() || text[i + 2] == '/')) {
            // Only "/." is skipped; the slash after it starts the next segment. In "/a/./b" the
            // index goes from 2 to 4 and "/b" follows. "/.git" and "/.." do not match.
            i += 2;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (must_escape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    // A path such as "/." loses all its text in the loop, so the root slash is put back.
    if (out == "file://") out += '/';
    return out;
}

std::optional<fs::path> file_url_path(std::string_view url) {
    constexpr std::string_view prefix = "file://";
    if (!url.starts_with(prefix)) return std::nullopt;
    const std::string out = percent_decode(url.substr(prefix.size()));
    if (out.empty() || out[0] != '/') return std::nullopt;
    return fs::path(out);
}

std::vector<std::string> collect_opened_files(const std::vector<std::string>& arguments,
                                              const std::optional<fs::path>& base) {
    std::vector<std::string> out;
    for (const std::string& arg : arguments) {
        // Only the first byte matters, and "-" is ASCII: an invalid UTF-8
        // sequence can never read as it.
        if (arg.starts_with('-')) continue;
        fs::path path;
        if (!arg.empty() && arg[0] == '/') {
            path = arg;
        } else if (base) {
            path = *base / arg;
        } else {
            std::error_code ec;
            const fs::path cwd = fs::current_path(ec);
            path = ec ? fs::path(arg) : cwd / arg;
        }
        std::error_code ec;
        // The error_code form does not throw, so a missing or unreadable path is just skipped.
        if (!fs::is_regular_file(path, ec)) continue;
        if (auto url = file_url(path)) out.push_back(std::move(*url));
    }
    return out;
}

}  // namespace quill::open_files

#include "ai_read/ai_read_path.hpp"

#include <cstdio>

#include "core/utf8.hpp"
#include "file_scope/file_scope.hpp"
#include "local_server/text.hpp"

namespace quill::ai_read {
namespace {

std::size_t count_chars(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xc0) != 0x80;
    return n;
}

// The code point at `i` of valid UTF-8; `len` is set to its byte count.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
    char32_t c = b0 & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return c;
}

bool needs_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

}  // namespace

Result<std::string> check_ai_read_path(std::string_view text) {
    const std::string_view trimmed = local_server::trim_whitespace(text);
    if (trimmed.empty()) return fail("no path given");
    if (count_chars(trimmed) > k_max_path_chars) return fail("that path is too long");
    if (is_network_path(trimmed)) return fail("only a file on this computer can be read");
    if (trimmed.front() != '/') return fail("give the file's full path");
    return std::string(trimmed);
}

bool is_network_path(std::string_view text) {
    // Trailing white space cannot change what the text begins with.
    const std::string_view s = local_server::trim_whitespace(text);
    constexpr std::string_view verbatim = "\\\\?\\";
    if (s.starts_with(verbatim)) {
        // "UNC" or "unc" exactly, as the two spellings the system takes.
        const std::string_view after = s.substr(verbatim.size());
        return after.starts_with("UNC\\") || after.starts_with("unc\\");
    }
    return s.starts_with("\\\\");
}

std::string quote_path_for_dialog(std::string_view path) {
    const std::string text = decode_utf8_lossy(path);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const char32_t c = decode_at(text, i, len);
        if (c == '"') {
            out += "\\\"";
        } else if (needs_escape(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace quill::ai_read

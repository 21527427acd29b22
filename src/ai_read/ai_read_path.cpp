/*
 * Vets the text the AI gives as a file path and prepares an accepted path for display to the user.
 * check_ai_read_path trims first and runs its later tests on the trimmed text, using
 * is_network_path for one of them. quote_path_for_dialog decodes one character at a time and lets
 * needs_escape decide which ones are spelled out.
 */
#include "ai_read/ai_read_path.hpp"

#include <cstdio>

#include "core/utf8.hpp"
#include "file_scope/file_scope.hpp"
#include "local_server/text.hpp"

namespace quill::ai_read {
namespace {

bool needs_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

}  // namespace

Result<std::string> check_ai_read_path(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.empty()) return fail("no path given");
    if (utf8_char_count(trimmed) > k_max_path_chars) return fail("that path is too long");
    // Comes before the slash test so that a network path gets its own message. A path such as
    // \\?\C:\x passes here and is refused by the next line.
    if (is_network_path(trimmed)) return fail("only a file on this computer can be read");
    if (trimmed.front() != '/') return fail("give the file's full path");
    return std::string(trimmed);
}

bool is_network_path(std::string_view text) {
    // Trailing white space cannot change what the text begins with.
    const std::string_view s = trim_unicode_white_space(text);
    constexpr std::string_view verbatim = "\\\\?\\";
    // This prefix itself begins with two backslashes, so it must be tested before the general rule
    // below.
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
        const auto [c, len] = decode_utf8_at(text, i);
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

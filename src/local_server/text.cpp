#include "local_server/text.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace quill::local_server {
namespace {

// Decodes the code point at `i` of valid UTF-8; sets `len` to its byte count.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    const std::size_t n = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
    char32_t c = b0 & (0x7f >> n);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    len = n;
    return c;
}

}  // namespace

bool is_visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::string_view trim_whitespace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t len;
        if (!is_unicode_white_space(decode_at(s, start, len))) break;
        start += len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the first byte of the last code point.
        std::size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xc0) == 0x80) --b;
        std::size_t len;
        if (!is_unicode_white_space(decode_at(s, b, len))) break;
        end = b;
    }
    return s.substr(start, end - start);
}

}  // namespace quill::local_server

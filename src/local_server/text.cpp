#include "local_server/text.hpp"

#include "core/utf8.hpp"

namespace quill::local_server {
bool is_visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::string_view trim_whitespace(std::string_view s) { return trim_unicode_white_space(s); }

}  // namespace quill::local_server

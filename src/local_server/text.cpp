/*
 * Accepts text of only tabs and bytes 0x20 to 0x7e, including empty text.
 */
#include "local_server/text.hpp"

#include "core/utf8.hpp"

namespace quill::local_server {
bool is_visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace quill::local_server

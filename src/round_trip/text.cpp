#include "round_trip/text.hpp"

#include <utf8proc.h>

namespace quill::round_trip {
namespace {

// The code point starting at `i` and its length; a length of 0 on an
// invalid sequence.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t i) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) return {0, 0};
    return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = next_code_point(text, i);
        if (n == 0) {  // not UTF-8: kept as it is
            out.push_back(text[i++]);
            continue;
        }
        i += n;
        if (c == U'\u0130') {
            out += "i\u0307";
            continue;
        }
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    return out;
}

}  // namespace quill::round_trip

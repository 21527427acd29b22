#include "round_trip/work_names.hpp"

#include <utf8proc.h>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "job_process/utf8_stream.hpp"
#include "round_trip/kinds.hpp"
#include "round_trip/text.hpp"

namespace quill::round_trip {
namespace {

bool replaced_by_underscore(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
           c == '?' || c == '|';
}

// `text` (valid UTF-8) with the characters above replaced.
std::string replace_unsafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
        if (n > 0 && replaced_by_underscore(static_cast<char32_t>(cp))) out.push_back('_');
        else out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// The longest prefix of `text` (valid UTF-8) within `max_bytes`, cut where
// a character begins.
std::string_view byte_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    return text.substr(0, utf8_char_start(text, max_bytes));
}

}  // namespace

std::string percent_decode_name(std::string_view text) { return decode_utf8_lossy(percent_decode(text)); }

Result<std::string> work_file_name(std::string_view decoded) {
    const auto cut = decoded.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? decoded : decoded.substr(cut + 1);
    std::string name = replace_unsafe(trim_unicode_white_space(last));
    std::string_view rest = name;
    // The listing leaves out hidden names and "~$" lock files: a work file
    // named so could never be brought back.
    // White space between them ("..\u2003.x") would otherwise uncover another.
    for (std::size_t before = rest.size() + 1; rest.size() != before;) {
        before = rest.size();
        while (rest.starts_with('.') || rest.starts_with("~$")) rest.remove_prefix(rest.starts_with('.') ? 1 : 2);
        rest = trim_unicode_white_space(rest);
    }

    if (!is_round_trip_kind(rest)) return fail("that kind of file can't be sent to another app");
    const auto dot = rest.rfind('.');
    std::string_view stem =
        byte_prefix(utf8_prefix(trim_unicode_white_space(rest.substr(0, dot)), k_max_stem_chars), k_max_stem_bytes);
    std::string out(stem.empty() ? std::string_view("file") : stem);
    out += '.';
    out += ascii_lower(rest.substr(dot + 1));
    return out;
}

}  // namespace quill::round_trip

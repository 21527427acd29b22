/*
 * Checks one header: the name must be a non-empty run of HTTP token characters, and the value must
 * hold no CR, LF or NUL, which could end the header line early.
 */
#include "net/http_fields.hpp"

#include <algorithm>
#include <string>

namespace quill::net {

bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

Status check_header_syntax(std::string_view name, std::string_view value) {
    if (!is_http_token(name)) return fail("invalid header name: " + std::string(name));
    // The length 3 keeps the NUL in the set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return fail("invalid value for header " + std::string(name));
    return {};
}

}  // namespace quill::net

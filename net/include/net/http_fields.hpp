// The syntax of what a page may put into an HTTP request or a WebSocket
// handshake: a method or field name is a token, a field value holds no CR,
// LF or NUL (which would end the field or the head early).
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace quill::net {

// One or more token characters: ASCII letters, digits and !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view text);

// "invalid header name: <name>" for a name that is no token, "invalid value
// for header <name>" for a value holding CR, LF or NUL.
Status check_header_syntax(std::string_view name, std::string_view value);

}  // namespace quill::net

// What the page may put into a request, and how a redirect changes it.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace shell::plugins::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Refuses a method that is no HTTP token, and CONNECT / TRACE / TRACK.
quill::Status check_method(std::string_view method);

// Refuses, with a message naming it, a header the page may not set: Host,
// Content-Length, the hop-by-hop headers and every Proxy-* header, and any
// name that is no token or value holding CR, LF or NUL.
quill::Status check_page_header(std::string_view name, std::string_view value);

struct Hop {
    std::string method;
    bool keep_body = true;
};

// The request that follows a redirect answer: 303 turns everything but HEAD
// into a body-less GET, 301 and 302 turn POST into GET; 307 and 308 keep
// method and body.
Hop after_redirect(long status, std::string_view method);

// The headers of the next hop: when it goes to another origin the
// credentials the page set for the first one (Authorization, Cookie) stay
// behind; a dropped body takes its Content-Type along.
HeaderList headers_for_hop(const HeaderList& headers, bool same_origin, bool keep_body);

// "scheme://host[:port]" of an absolute URL, lower-case; empty when it has
// none.
std::string origin_of(std::string_view url);

}  // namespace shell::plugins::http

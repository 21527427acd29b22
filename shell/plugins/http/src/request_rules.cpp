/*
 * Decides which methods and headers the page may use, and works out the method, body and headers
 * of the request that follows a redirect. Method and header names are compared in lower case,
 * while the spelling given is what gets passed on or reported.
 */
#include "request_rules.hpp"

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "net/http_fields.hpp"
#include "shell/scope/url_pattern.hpp"

namespace shell::plugins::http {
namespace {

// Entries must be lower-case: check_page_header() looks up the lower-cased name.
constexpr std::array<std::string_view, 8> k_refused = {
    "host", "content-length", "connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade",
};

}  // namespace

quill::Status check_method(std::string_view method) {
    if (!quill::net::is_http_token(method)) return quill::fail("invalid HTTP method: " + std::string(method));
    const std::string m = quill::ascii_lower(method);
    if (m == "connect" || m == "trace" || m == "track")
        return quill::fail("the HTTP method " + std::string(method) + " is not allowed");
    return {};
}

quill::Status check_page_header(std::string_view name, std::string_view value) {
    if (auto syntax = quill::net::check_header_syntax(name, value); !syntax) return syntax;
    const std::string n = quill::ascii_lower(name);
    if (std::find(k_refused.begin(), k_refused.end(), n) != k_refused.end() || n.starts_with("proxy-"))
        return quill::fail("the header " + std::string(name) + " cannot be set by the page");
    return {};
}

Hop after_redirect(long status, std::string_view method) {
    const std::string m = quill::ascii_lower(method);
    // A DELETE answered with 303 becomes GET without a body; a HEAD falls through to the last line
    // and stays HEAD.
    if (status == 303 && m != "head") return {"GET", false};
    // Only POST changes here: a PUT answered with 301 is repeated as PUT with its body.
    if ((status == 301 || status == 302) && m == "post") return {"GET", false};
    return {std::string(method), true};
}

HeaderList headers_for_hop(const HeaderList& headers, bool same_origin, bool keep_body) {
    HeaderList out;
    for (const auto& [name, value] : headers) {
        const std::string n = quill::ascii_lower(name);
        if (!same_origin && (n == "authorization" || n == "cookie")) continue;
        // Without a body there is nothing left for the type to describe.
        if (!keep_body && n == "content-type") continue;
        out.emplace_back(name, value);
    }
    return out;
}

std::string origin_of(std::string_view url) {
    auto parsed = scope::parse_url(url);
    if (!parsed || !parsed->has_authority) return {};
    std::string origin = parsed->scheme + "://" + parsed->host;
    // The port is added only when the parsed URL carries one.
    if (parsed->port) origin += ":" + std::to_string(*parsed->port);
    return origin;
}

}  // namespace shell::plugins::http

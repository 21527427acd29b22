/*
 * Decides what a navigation may load: a page of the application, an empty document, an address the
 * policy allows for frames, or nothing. The sources come from the policy's frame directives, and a
 * parsed URL is tested against them one at a time, by scheme, host, port and path. A source that
 * cannot be understood allows nothing, so a mistake in the policy narrows it.
 */
#include "shell/navigation.hpp"

#include <optional>

#include "core/ascii.hpp"
#include "shell/ipc_protocol.hpp"
#include "net/url.hpp"

namespace shell {
namespace {
using quill::net::Url;

// An opaque path, as in "about:blank", is one text without slashes. Other paths are joined from
// their segments, and an empty one becomes "/".
std::string path_of(const Url& url) {
    if (url.opaque_path) return url.path.empty() ? std::string() : url.path.front();
    std::string out;
    for (const std::string& segment : url.path) out += "/" + segment;
    return out.empty() ? "/" : out;
}

// A source's scheme allows the URL's: the same, or https where it names http.
bool scheme_allows(std::string_view source, std::string_view url) {
    return source == url || (source == "http" && url == "https");
}

bool host_allows(std::string_view source, const Url& url) {
    // Other kinds of host match nothing, not even "*".
    if (url.host_kind != quill::net::HostKind::domain && url.host_kind != quill::net::HostKind::ipv4 &&
        url.host_kind != quill::net::HostKind::ipv6)
        return false;
    if (source == "*") return true;
    if (source.starts_with("*.")) {
        const std::string_view suffix = source.substr(1);  // ".example.com"
        // "*.example.com" allows "a.example.com" but not "example.com" itself, which is shorter
        // than the suffix with its dot.
        return url.host.size() > suffix.size() && std::string_view(url.host).ends_with(suffix);
    }
    return source == url.host;
}

bool port_allows(std::string_view source_scheme, std::optional<std::string_view> source_port, const Url& url) {
    const auto port = url.port_or_default();
    if (!port) return false;
    // Without a port in the source, the default port of the source's scheme is wanted. A scheme
    // that has none then matches no port.
    std::optional<std::uint16_t> wanted = quill::net::default_port(source_scheme);
    if (source_port) {
        if (*source_port == "*") return true;
        // At most five digits keeps n below 100000, so the sum cannot overflow before the range
        // check.
        if (source_port->empty() || source_port->size() > 5) return false;
        unsigned n = 0;
        for (char c : *source_port) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n > 65535) return false;
        wanted = static_cast<std::uint16_t>(n);
    }
    if (wanted == port) return true;
    // An http source on its default port also allows the https default.
    return url.scheme == "https" && source_scheme == "http" && wanted == 80 && *port == 443;
}

bool path_allows(std::string_view source, const Url& url) {
    if (source.empty() || source == "/") return true;
    const std::string path = path_of(url);
    // A source path that ends in a slash covers what lies below it: "/docs/" allows "/docs/a".
    // Without the slash the path must be equal, so "/docs" allows just "/docs".
    return source.ends_with('/') ? std::string_view(path).starts_with(source) : path == source;
}

// One source expression of the policy against a parsed URL. Keywords
// ('self' included: the application's pages are decided before) and
// sources without a scheme allow nothing here.
bool source_allows(std::string_view source_text, const Url& url) {
    const std::string source = quill::ascii_lower(source_text);
    if (source.empty() || source.front() == '\'') return false;
    if (source == "*") return url.scheme == "http" || url.scheme == "https";
    const std::size_t colon = source.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string_view scheme = std::string_view(source).substr(0, colon);
    // A bare scheme such as "https:" allows that scheme on any host, port and path.
    if (colon + 1 == source.size()) return scheme_allows(scheme, url.scheme);
    // "example.com:443" ends here: its colon is not followed by two slashes, so it has no scheme.
    if (source.compare(colon, 3, "://") != 0) return false;
    if (!scheme_allows(scheme, url.scheme)) return false;
    std::string_view rest = std::string_view(source).substr(colon + 3);
    const std::size_t host_end = rest.find_first_of(":/");
    const std::string_view host = rest.substr(0, host_end);
    rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
    std::optional<std::string_view> port;
    if (rest.starts_with(':')) {
        const std::size_t port_end = rest.find('/');
        // port_end counts from the colon: in ":8443/x/" it is 5, so 4 characters are taken.
        port = rest.substr(1, port_end == std::string_view::npos ? std::string_view::npos : port_end - 1);
        rest = port_end == std::string_view::npos ? std::string_view() : rest.substr(port_end);
    }
    return !host.empty() && host_allows(host, url) && port_allows(scheme, port, url) && path_allows(rest, url);
}

}  // namespace

// The first directive present decides alone, even with an empty list; the lists are not merged.
// With none of the three, no source is allowed.
std::vector<std::string> frame_sources(const Csp& policy) {
    for (const char* directive : {"frame-src", "child-src", "default-src"})
        if (auto it = policy.find(directive); it != policy.end()) return it->second.list();
    return {};
}

NavigationTarget navigation_target(std::string_view uri, std::string_view page_origin,
                                   std::span<const std::string> sources) {
    // Tested on the raw text before parsing, so the application's own pages do not depend on the
    // policy.
    if (ipc::is_app_page(uri, page_origin)) return NavigationTarget::app_page;
    auto url = quill::net::parse_url(uri);
    if (!url) return NavigationTarget::refused;
    if (url->scheme == "about" && url->opaque_path && !url->path.empty() &&
        (url->path.front() == "blank" || url->path.front() == "srcdoc"))
        return NavigationTarget::empty_document;
    for (const std::string& source : sources)
        if (source_allows(source, *url)) return NavigationTarget::frame_source;
    return NavigationTarget::refused;
}

}  // namespace shell

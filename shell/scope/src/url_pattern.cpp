/*
 * Decides whether a URL falls under a wildcard pattern. A UrlPattern splits its text once, in the
 * constructor, into scheme, host, port and path; parse_url takes a URL apart into the same pieces,
 * and matches compares them, with text_glob for the host, the path and opaque text. URLs without
 * "//" have no host and are compared by scheme and remaining text. A pattern or URL that cannot be
 * split matches nothing.
 */
#include "shell/scope/url_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "net/url.hpp"

namespace shell::scope {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// Splits "scheme:rest"; none when the scheme is not [A-Za-z][A-Za-z0-9+.-]*.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::pair{lower(text.substr(0, colon)), text.substr(colon + 1)};
}

struct Authority {
    std::string_view host;
    std::optional<std::string_view> port;  // the text after ':' (may be empty)
};

// Parses "[userinfo@]host[:port]"; none when malformed.
std::optional<Authority> split_authority(std::string_view a) {
    // The last '@' ends the user info: "u@x@h:80" gives host "h" and port "80".
    if (const auto at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
    Authority out;
    // A bracketed IPv6 host holds colons of its own, so the port is sought only after the ']':
    // "[::1]:80" gives "[::1]" and "80".
    if (!a.empty() && a[0] == '[') {
        const auto close = a.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = a.substr(0, close + 1);
        const auto rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            out.port = rest.substr(1);
        }
        return out;
    }
    const auto colon = a.find(':');
    out.host = a.substr(0, colon);
    if (colon != std::string_view::npos) out.port = a.substr(colon + 1);
    return out;
}

}  // namespace

// '*' takes any run of characters, '/' included, and '?' exactly one. On a mismatch the search
// returns to the latest '*' and lets it take one character more: for "a*c" on "abcc" the star
// takes "", then "b", then "bc", and the last 'c' fits.
bool text_glob(std::string_view p, std::string_view t) {
    std::size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star_p = pi++;
            star_t = ti;
        } else if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (star_p != std::string_view::npos) {
            pi = star_p + 1;
            ti = ++star_t;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

quill::Result<ParsedUrl> parse_url(std::string_view url) {
    // The text must already be an absolute URL with its authority written
    // out; the browser's parser then says what its parts are.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return quill::fail("invalid url");
    auto split = split_scheme(url);
    if (!split) return quill::fail("invalid url");
    const std::string_view rest = split->second;
    const bool has_authority = rest.substr(0, 2) == "//";
    if (has_authority) {
        // Without a later '/', '?' or '#' the search gives npos; npos - 2 is still far past the
        // end, and substr stops where the text does.
        const auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
        const auto parts = split_authority(authority);
        if (!parts || parts->host.empty()) return quill::fail("invalid url");
    } else if (rest.empty()) {
        return quill::fail("invalid url");
    }
    auto parsed = quill::net::parse_url(url);
    if (!parsed) return quill::fail("invalid url");
    ParsedUrl out;
    out.scheme = parsed->scheme;
    if (!has_authority) {
        // Everything after "scheme:", as the browser serialises it.
        out.opaque = parsed->href().substr(out.scheme.size() + 1);
        return out;
    }
    if (!parsed->has_host() || parsed->host.empty()) return quill::fail("invalid url");
    out.has_authority = true;
    out.host = parsed->host;
    out.port = parsed->port;
    std::string tail;
    for (const auto& segment : parsed->path) {
        tail.push_back('/');
        tail += segment;
    }
    if (tail.empty()) tail.push_back('/');
    if (parsed->query) {
        tail.push_back('?');
        tail += *parsed->query;
    }
    out.path_and_query = std::move(tail);
    return out;
}

UrlPattern::UrlPattern(std::string_view pattern) : text_(pattern) {
    auto split = split_scheme(pattern);
    if (!split) return;
    scheme_ = std::move(split->first);
    std::string_view rest = split->second;
    if (rest.substr(0, 2) != "//") {
        opaque_ = std::string(rest);
        valid_ = true;
        return;
    }
    rest.remove_prefix(2);
    has_authority_ = true;
    // Only '/' ends the authority here, since '?' is a wildcard in a pattern. Without a '/' path_
    // stays unset, and matches then accepts every path.
    const auto end = rest.find('/');
    const auto authority = split_authority(rest.substr(0, end));
    if (!authority || authority->host.empty()) return;
    host_ = lower(authority->host);
    if (authority->port) port_ = std::string(*authority->port);
    if (end != std::string_view::npos) path_ = std::string(rest.substr(end));
    valid_ = true;
}

bool UrlPattern::matches(const ParsedUrl& url) const {
    if (!valid_ || url.scheme != scheme_ || url.has_authority != has_authority_) return false;
    if (!has_authority_) return text_glob(opaque_, url.opaque);
    if (!text_glob(host_, url.host)) return false;
    const auto effective = url.port ? url.port : default_port(url.scheme);
    // A pattern without a port accepts a URL with no port or with its scheme's default. A scheme
    // that default_port does not know has no default, so a written port is refused.
    if (!port_) {
        if (url.port && url.port != default_port(url.scheme)) return false;
    } else if (*port_ != "*") {
        // Compared as text with the port in effect: "443" fits an https URL that names no port.
        if (!effective || *port_ != std::to_string(*effective)) return false;
    }
    if (!path_) return true;
    // The query is part of this text, so "/a" does not fit "/a?x=1" but "/a*" does.
    return text_glob(*path_, url.path_and_query);
}

bool UrlPattern::matches(std::string_view url) const {
    auto parsed = parse_url(url);
    return parsed && matches(*parsed);
}

}  // namespace shell::scope

// URL patterns of the HTTP and opener scopes.
//
// A URL is read the way the browser reads it (net/url.hpp: host names and
// IPv4 forms normalised, dot segments removed, default ports dropped,
// percent-encoding as the standard has it), once the text is an absolute URL
// with its authority written out; a pattern is read as written.
//
// The matching rule. A URL and a pattern are both read as
// "scheme:" followed either by "//authority" and a path, or by an opaque
// rest ("mailto:ann@example.com"). They are compared part by part, never as
// one string, so a host name can never be smuggled in through the path:
//   - scheme: equal, case-insensitive. "https://*" never matches "http:".
//   - opaque rest (no "//" after the scheme, as in "mailto:*", "tel:*"):
//     a text glob over everything after the colon.
//   - host: a text glob, case-insensitive, where "*" matches any run of host
//     characters (dots included): "*" is every host, "*.example.com" every
//     name below example.com but not example.com itself. A "*" at the end of
//     a host pattern ("example.com*") also matches longer names such as
//     "example.com.evil.net"; a pattern that must pin its host ends the host
//     with "/" or a port.
//   - port: a pattern without a port matches only the scheme's default port
//     (no port written, or 80 for http/ws, 443 for https/wss), so
//     "http://localhost" does not match "http://localhost:5173"; ":*" matches
//     every port; digits match that port.
//   - path: a pattern without a path matches every path, query and fragment
//     ("https://*" is every https URL). Otherwise the pattern's path is a text
//     glob over the URL's path and query (an empty path counts as "/"), in
//     which "*" also crosses "/" ("https://host/*" is every URL of the host).
//     Fragments are never compared.
//   - user information in the URL ("ann@host") plays no part; the host after
//     it is what is compared.
// In these text globs "*" matches any run of characters and "?" one
// character; there are no classes. A text that is no absolute URL matches no
// pattern.
//
// Thread-safe: patterns are immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace shell::scope {

struct ParsedUrl {
    std::string scheme;  // lower-case
    bool has_authority = false;
    std::string host;    // lower-case; IPv6 addresses keep their brackets
    std::optional<std::uint16_t> port;
    std::string path_and_query;  // "/" when the URL has no path
    std::string opaque;          // the rest after "scheme:" when there is no authority
};

// Fails with "invalid url" for a text that is no absolute URL.
quill::Result<ParsedUrl> parse_url(std::string_view url);

// A text glob: "*" any run of characters, "?" one character, byte compare.
bool text_glob(std::string_view pattern, std::string_view text);

class UrlPattern {
public:
    explicit UrlPattern(std::string_view pattern);
    bool matches(const ParsedUrl& url) const;
    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool valid_ = false;
    std::string scheme_;
    bool has_authority_ = false;
    std::string host_;
    std::optional<std::string> port_;  // none: default port only
    std::optional<std::string> path_;  // none: any path
    std::string opaque_;
};

}  // namespace shell::scope

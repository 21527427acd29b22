// URLs parsed the way browsers parse them (the WHATWG URL Standard's basic
// URL parser): scheme and host in lower case, IPv4 hosts in every number
// form a browser accepts ("0x7f.1" is 127.0.0.1), IPv6 hosts in brackets,
// default ports dropped, userinfo split at the last '@', backslashes read as
// slashes in special schemes, dot segments removed, and paths, queries and
// fragments percent-encoded as the standard says.
//
// Domains with non-ASCII letters (or "xn--" labels) go through UTS 46
// processing by libidn2, which is stricter than the standard in a few corners
// of IDNA2008 (such names fail instead of parsing). Nothing else is left out.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/ip_address.hpp"

namespace quill::net {

enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username, password;  // percent-encoded
    HostKind host_kind = HostKind::none;
    // The serialised host: a domain, dotted IPv4, "[ipv6]", an opaque host
    // (non-special schemes) or "" (empty host); meaningless for none.
    std::string host;
    std::optional<IpAddress> ip;  // for the ipv4 and ipv6 kinds
    std::optional<std::uint16_t> port;  // none: no port, or the scheme's default
    bool opaque_path = false;  // "mailto:x": the path is one text, path[0]
    std::vector<std::string> path;
    std::optional<std::string> query, fragment;

    bool has_host() const { return host_kind != HostKind::none; }
    // The host as text, "" when there is none.
    std::string host_text() const { return has_host() ? host : std::string(); }
    bool is_special() const;
    // The port, or the scheme's default port.
    std::optional<std::uint16_t> port_or_default() const;
    // The whole URL as text, and the same without its fragment (what goes on
    // the wire).
    std::string href() const;
    std::string href_without_fragment() const;
};

// Parses `input` as an absolute URL, or as a reference relative to `base`.
// Fails with a short description of the fault ("invalid IPv4 address",
// "relative URL without a base", ...).
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("https" 443), or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace quill::net

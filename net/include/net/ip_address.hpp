// IP addresses as plain values, their text forms, and whether an address is
// one that model downloads may reach (public) or not (this computer, a
// private or a reserved network).
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quill::net {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;  // network byte order

struct IpAddress {
    std::variant<Ipv4, Ipv6> value;

    bool is_v4() const { return std::holds_alternative<Ipv4>(value); }
    const Ipv4* v4() const { return std::get_if<Ipv4>(&value); }
    const Ipv6* v6() const { return std::get_if<Ipv6>(&value); }
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Strict literals, as a resolver or a socket gives them: dotted-quad IPv4
// ("203.0.113.7", four decimal parts) or RFC 4291 IPv6 text without
// brackets or zone ("::1", "::ffff:10.0.0.1"). None for anything else.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// "203.0.113.7"; IPv6 in the RFC 5952 form ("2001:db8::1", "::ffff:10.0.0.1").
std::string to_string(const IpAddress& ip);
std::string ipv4_to_string(const Ipv4& ip);
std::string ipv6_to_string(const Ipv6& ip);

// True for an address on this computer or on a private or reserved network.
// IPv4: 0/8, 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16,
// 255.255.255.255, 198.18/15, 100.64/10 and 240/4 (multicast counts as
// public). IPv6: IPv4-mapped (::ffff:0:0/96), NAT64 (64:ff9b::/96) and 6to4
// (2002::/16) addresses are judged by the IPv4 address they carry; else ::,
// ::1, fc00::/7 and fe80::/9 (which takes in the old site-local fec0::/10).
bool is_non_public_address(const IpAddress& ip);

}  // namespace quill::net

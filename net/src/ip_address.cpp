/*
 * Converts IP addresses between text and bytes and decides which ones count as non-public.
 * IpAddress holds either four or sixteen bytes in network order; the code here tests v4() first
 * and treats a null result as IPv6. An IPv6 address under a prefix that embeds an IPv4 one is
 * judged by that inner address.
 */
#include "net/ip_address.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace quill::net {

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    char buffer[65];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    // inet_pton stops at a NUL, so without this test text with extra bytes behind one would pass
    // as a valid address.
    if (std::memchr(buffer, '\0', text.size())) return std::nullopt;
    Ipv4 v4{};
    if (inet_pton(AF_INET, buffer, v4.data()) == 1) return IpAddress{v4};
    Ipv6 v6{};
    if (inet_pton(AF_INET6, buffer, v6.data()) == 1) return IpAddress{v6};
    return std::nullopt;
}

std::string ipv4_to_string(const Ipv4& ip) {
    char out[16];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return out;
}

std::string ipv6_to_string(const Ipv6& ip) {
    char out[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, ip.data(), out, sizeof out)) return {};
    return out;
}

std::string to_string(const IpAddress& ip) {
    if (auto* v4 = ip.v4()) return ipv4_to_string(*v4);
    return ipv6_to_string(*ip.v6());
}

namespace {

bool v4_non_public(const Ipv4& ip) {
    const unsigned a = ip[0], b = ip[1];
    if (a == 0 || a == 127 || a == 10) return true;
    if (a == 172 && b >= 16 && b <= 31) return true;
    if (a == 192 && b == 168) return true;
    if (a == 169 && b == 254) return true;
    if (ip == Ipv4{255, 255, 255, 255}) return true;
    if (a == 198 && (b == 18 || b == 19)) return true;
    if (a == 100 && b >= 64 && b <= 127) return true;
    return a >= 240;
}

Ipv4 v4_at(const Ipv6& ip, std::size_t offset) {
    return Ipv4{ip[offset], ip[offset + 1], ip[offset + 2], ip[offset + 3]};
}

bool starts_with(const Ipv6& ip, std::initializer_list<std::uint8_t> prefix) {
    std::size_t i = 0;
    for (auto byte : prefix)
        if (ip[i++] != byte) return false;
    return true;
}

}  // namespace

bool is_non_public_address(const IpAddress& ip) {
    if (auto* v4 = ip.v4()) return v4_non_public(*v4);
    const Ipv6& v6 = *ip.v6();
    if (starts_with(v6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return v4_non_public(v4_at(v6, 12));
    if (starts_with(v6, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return v4_non_public(v4_at(v6, 12));
    if (v6[0] == 0x20 && v6[1] == 0x02) return v4_non_public(v4_at(v6, 2));
    static constexpr Ipv6 unspecified{};
    static constexpr Ipv6 loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == unspecified || v6 == loopback) return true;
    if ((v6[0] & 0xfe) == 0xfc) return true;          // fc00::/7
    if (v6[0] == 0xfe && (v6[1] & 0x80)) return true;  // fe80::/9
    return false;
}

}  // namespace quill::net

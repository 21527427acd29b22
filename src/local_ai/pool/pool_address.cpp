/*
 * Parses, checks and prints the addresses and tokens the pool works with, and converts addresses
 * to and from the kernel's sockaddr form. parse_socket_address accepts any literal ip:port, and
 * parse_pool_address builds on it to admit only private-network addresses with a nonzero port.
 * Tokens are 32 random bytes, written as 64 hex digits and compared without an early exit. Bad
 * text yields an empty optional or an error, never a partly filled value.
 */
#include "local_ai/pool/pool_address.hpp"

#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/hex.hpp"
#include "core/io_result.hpp"

namespace quill::local_ai::pool {
namespace {

// Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
// check: "70000" is refused there, while "08080" gives 8080.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

bool is_private(const net::IpAddress& ip) {
    if (const auto* v4 = ip.v4()) {
        const auto& a = *v4;
        // The masks pick ranges inside an octet: 172.20 passes since 20 & 0xf0 is 16 (172.16 to
        // 172.31), and 100.100 passes since 100 & 0xc0 is 64 (100.64 to 100.127).
        return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
               (a[0] == 169 && a[1] == 254) || (a[0] == 100 && (a[1] & 0xc0) == 64);
    }
    const auto& b = *ip.v6();
    // The first two bytes form one number to mask: 0xfd12 & 0xfe00 is 0xfc00, a unique local
    // address, and 0xfe9f & 0xffc0 is 0xfe80, a link-local one.
    const std::uint16_t first = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    return is_loopback(ip) || (first & 0xfe00) == 0xfc00 || (first & 0xffc0) == 0xfe80;
}

}  // namespace

// IPv6 must stand in brackets and IPv4 must not. For "[::1]:80" the bracket closes at index 4, so
// the host is the 3 characters from index 1 and the port starts at index 6. Port 0 is accepted
// here.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    std::string_view host, port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // The length test has to come before the index: "[::1]" ends at its bracket and has no
        // character after it to look at.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        auto ip = net::parse_ip_literal(host);
        if (!ip || ip->is_v4()) return std::nullopt;
        auto p = parse_port(port);
        if (!p) return std::nullopt;
        return SocketAddress{*ip, *p};
    }
    // An IPv6 address without brackets, such as "::1:80", is split at its last colon and then
    // refused below because the host is not IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = net::parse_ip_literal(text.substr(0, colon));
    auto p = parse_port(text.substr(colon + 1));
    if (!ip || !ip->is_v4() || !p) return std::nullopt;
    return SocketAddress{*ip, *p};
}

std::string ip_text(const net::IpAddress& ip) { return net::to_string(ip); }

std::string to_text(const SocketAddress& address) {
    const std::string port = std::to_string(address.port);
    if (address.ip.is_v4()) return ip_text(address.ip) + ":" + port;
    return "[" + ip_text(address.ip) + "]:" + port;
}

bool is_loopback(const net::IpAddress& ip) {
    if (const auto* v4 = ip.v4()) return (*v4)[0] == 127;
    static constexpr net::Ipv6 k_one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *ip.v6() == k_one;
}

Result<SocketAddress> parse_pool_address(std::string_view text) {
    auto address = parse_socket_address(text);
    if (!address) return fail("\"" + std::string(text) + "\" is not an ip:port address");
    if (!is_private(address->ip))
        return fail(to_text(*address) +
                    " is not a private-network address; pools only use addresses on a network you control");
    if (address->port == 0) return fail("port 0 is not valid");
    return *address;
}

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out) {
    // Clearing the whole storage leaves the fields not set below, such as the IPv6 flow label and
    // scope id, at zero.
    std::memset(&out, 0, sizeof out);
    if (const auto* v4 = address.ip.v4()) {
        auto& in = reinterpret_cast<sockaddr_in&>(out);
        in.sin_family = AF_INET;
        in.sin_port = htons(address.port);
        // The address bytes are already in network order and are copied as they are; only the port
        // needs swapping.
        std::memcpy(&in.sin_addr, v4->data(), 4);
        return sizeof(sockaddr_in);
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    std::memcpy(&in6.sin6_addr, address.ip.v6()->data(), 16);
    return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& in) {
    if (in.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(in);
        net::Ipv4 ip;
        std::memcpy(ip.data(), &a.sin_addr, 4);
        return SocketAddress{{ip}, ntohs(a.sin_port)};
    }
    if (in.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(in);
        net::Ipv6 ip;
        std::memcpy(ip.data(), &a.sin6_addr, 16);
        return SocketAddress{{ip}, ntohs(a.sin6_port)};
    }
    return std::nullopt;
}

Result<PoolToken> random_pool_token() {
    PoolToken token{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is already filled.
    while (filled < token.size()) {
        const ssize_t n = ::getrandom(token.data() + filled, token.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("no randomness: ") + errno_message());
        filled += static_cast<std::size_t>(n);
    }
    std::uint8_t any = 0;
    // The OR of the bytes is zero only if every one of them is zero.
    for (std::uint8_t b : token) any |= b;
    if (any == 0) return fail("the system random source returned nothing");
    return token;
}

std::optional<PoolToken> parse_pool_token(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto bytes = from_hex(text);
    // The second size check guards the fixed 32-byte copy below, whatever from_hex made of the
    // text.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    PoolToken token;
    std::memcpy(token.data(), bytes->data(), 32);
    return token;
}

std::string token_text(const PoolToken& token) { return to_hex(std::span<const std::uint8_t>(token)); }

// Goes through every byte whatever it finds, so the time taken does not tell how many leading
// bytes matched. A differing bit, as in 0x0f ^ 0x0e = 1, stays set in diff to the end; volatile
// keeps the compiler from cutting the loop short.
bool tokens_equal(const PoolToken& a, const PoolToken& b) {
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace quill::local_ai::pool

// Addresses and tokens of a pool: IP socket addresses written as ip:port
// (IPv6 in brackets), the private-network rule every pool address must
// pass, and the 32-byte pool token with its 64-digit text.
//
// Pure functions except random_pool_token; thread-safe.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/ip_address.hpp"

namespace quill::local_ai::pool {

struct SocketAddress {
    net::IpAddress ip;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "192.168.1.20:5000" or "[fd00::5]:5000" (the address in its RFC 5952
// form); no name resolution, no zone. None for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
std::string to_text(const SocketAddress& address);
// The address without the port, IPv6 without brackets.
std::string ip_text(const net::IpAddress& ip);

// 127.0.0.0/8 or ::1.
bool is_loopback(const net::IpAddress& ip);

// The private-network rule: IPv4 loopback, 10/8, 172.16/12, 192.168/16,
// 169.254/16, 100.64/10; IPv6 ::1, fc00::/7, fe80::/10. Errors:
//   "\"<text>\" is not an ip:port address"
//   "<ip:port> is not a private-network address; pools only use addresses on a network you control"
//   "port 0 is not valid" (tested after the address passed)
Result<SocketAddress> parse_pool_address(std::string_view text);

// The system's form of an address, and back (none for a family other than
// IPv4 and IPv6).
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out);
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& in);

using PoolToken = std::array<std::uint8_t, 32>;

// 32 bytes from the kernel's random source. Errors: "no randomness: <why>",
// "the system random source returned nothing" (all zero).
Result<PoolToken> random_pool_token();
// Exactly 64 hexadecimal digits, either case; none otherwise.
std::optional<PoolToken> parse_pool_token(std::string_view text);
// 64 lower-case digits.
std::string token_text(const PoolToken& token);

// Compares in time independent of where the bytes differ.
bool tokens_equal(const PoolToken& a, const PoolToken& b);

}  // namespace quill::local_ai::pool

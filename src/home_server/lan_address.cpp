/*
 * Finds the IPv4 address this machine would use towards the network, by letting the kernel choose
 * a route for an unsent UDP datagram and reading back the socket's own address. Each failed step
 * gives none, and UniqueFd closes the socket on every return.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "home_server/home_server.hpp"

namespace quill::home_server {

std::optional<std::string> lan_ipv4_address() {
    UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return std::nullopt;
    const int fd = socket_fd.get();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    // A documentation address (TEST-NET-1): connecting a UDP socket only
    // picks the route and the source address; nothing is sent.
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting has replaced the wildcard address from the bind with the source address of the
    // chosen route.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
        return std::nullopt;
    const std::uint32_t host = ntohl(local.sin_addr.s_addr);
    if (host == 0 || (host >> 24) == 127) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

}  // namespace quill::home_server

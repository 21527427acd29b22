// A client of a server on this machine's loopback address, as a harness
// drives one: connect, send the bytes (as many as the server takes), end the
// sending side, and read what the server sends until it closes. The
// fuzzer's own timer interrupts blocking calls now and then; an interrupted
// call goes on rather than cutting the exchange short.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"
#include "fuzz_target.hpp"

namespace fuzz {

inline bool connect_loopback(int fd, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINTR) return false;
    // Interrupted: the connection completes on its own; wait for it.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

inline quill::UniqueFd open_loopback(std::uint16_t port) {
    quill::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    require(static_cast<bool>(fd), "a socket");
    require(connect_loopback(fd.get(), port), "the server accepts");
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends as much of `bytes` as the server takes.
inline void send_loopback(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server ended the connection early
        done += static_cast<std::size_t>(n);
    }
}

// Reads into `answer` until it holds `until` (when not empty) or the server
// closes; false once the server has closed.
inline bool read_loopback(int fd, std::string& answer, std::string_view until = {}) {
    char buffer[16384];
    while (until.empty() || answer.find(until) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

inline std::string exchange_on_loopback(std::uint16_t port, std::string_view bytes) {
    const quill::UniqueFd fd = open_loopback(port);
    send_loopback(fd.get(), bytes);
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    read_loopback(fd.get(), answer);
    return answer;
}

// As a WebSocket client opens its connection: the request's head (up to its
// blank line), then, once the head of the answer came, the rest.
inline std::string upgrade_on_loopback(std::uint16_t port, std::string_view bytes) {
    const auto blank = bytes.find("\r\n\r\n");
    const std::size_t head = blank == std::string_view::npos ? bytes.size() : blank + 4;
    const quill::UniqueFd fd = open_loopback(port);
    send_loopback(fd.get(), bytes.substr(0, head));
    std::string answer;
    if (head < bytes.size() && read_loopback(fd.get(), answer, "\r\n\r\n")) send_loopback(fd.get(), bytes.substr(head));
    ::shutdown(fd.get(), SHUT_WR);
    read_loopback(fd.get(), answer);
    return answer;
}

}  // namespace fuzz

#include "local_ai/pool/sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace quill::pool {
namespace {

std::string error_text(int error) { return std::strerror(error); }

// The kernel's text of one end of a TCP socket in /proc/net/tcp{,6}: the
// address as 32-bit words in host order, hexadecimal, then the port.
std::string proc_net_text(const SocketAddress& address) {
    char out[64];
    const std::uint8_t* bytes = address.ip.is_v4() ? address.ip.v4()->data() : address.ip.v6()->data();
    const std::size_t words = address.ip.is_v4() ? 1 : 4;
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes + 4 * i, 4);
        std::snprintf(out, sizeof out, "%08X", word);
        text += out;
    }
    std::snprintf(out, sizeof out, ":%04X", address.port);
    return text + out;
}

std::optional<SocketAddress> end_of(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
    if (rc != 0) return std::nullopt;
    return from_sockaddr(storage);
}

}  // namespace

Result<UniqueFd> connect_within(const SocketAddress& address, std::chrono::milliseconds limit) {
    sockaddr_storage storage;
    const socklen_t len = to_sockaddr(address, storage);
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        if (errno != EINPROGRESS) return fail(error_text(errno));
        pollfd p{fd.get(), POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return fail("connection timed out");
        if (rc < 0) return fail(error_text(errno));
        int error = 0;
        socklen_t elen = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &elen) != 0) return fail(error_text(errno));
        if (error != 0) return fail(error_text(error));
    }
    if (!set_blocking(fd.get())) return fail(error_text(errno));
    return fd;
}

bool set_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool set_no_delay(int fd) {
    const int one = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

void enable_link_keepalive(int fd) {
    const int one = 1, idle = 15;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

bool set_read_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool loopback_peer_is_ours(int fd) {
    auto local = end_of(fd, false);
    auto peer = end_of(fd, true);
    if (!local || !peer || !is_loopback(peer->ip)) return false;
    // The peer's socket: its local end is our peer, its remote end is us.
    const std::string want_local = proc_net_text(*peer), want_remote = proc_net_text(*local);
    std::ifstream table(peer->ip.is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string row;
    std::getline(table, row);  // the header
    while (std::getline(table, row)) {
        char row_local[64], row_remote[64];
        unsigned uid = 0;
        if (std::sscanf(row.c_str(), " %*u: %63s %63s %*s %*s %*s %*s %u", row_local, row_remote, &uid) != 3) continue;
        if (want_local == row_local && want_remote == row_remote) return uid == static_cast<unsigned>(::geteuid());
    }
    return false;
}

bool send_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_pipe_all(int fd, std::string_view data) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool ok = true;
    int error = 0;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            error = n < 0 ? errno : EIO;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!ok && error == EPIPE) {
        // Take the signal this thread just raised before unblocking it.
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &none) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return ok;
}

}  // namespace quill::pool

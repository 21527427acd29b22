/*
 * Opens TCP connections under a time limit and pushes whole buffers through sockets and pipes
 * despite short writes and interrupted calls. connect_within dials in non-blocking mode, then
 * calls set_blocking before handing the socket over, so a later send_all waits for buffer space
 * instead of failing with EAGAIN. The remaining functions work on a descriptor that stays the
 * caller's to close.
 */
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
#include <cstring>
#include <string>

#include "core/io_result.hpp"

namespace quill::local_ai::pool {

Result<UniqueFd> connect_within(const SocketAddress& address, std::chrono::milliseconds limit) {
    sockaddr_storage storage;
    const socklen_t len = to_sockaddr(address, storage);
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(errno_message());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        if (errno != EINPROGRESS) return fail(errno_message());
        pollfd p{fd.get(), POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return fail("connection timed out");
        if (rc < 0) return fail(errno_message());
        // Becoming writable only means the attempt has ended; SO_ERROR says how. A refused
        // connection also wakes poll, and is told apart by ECONNREFUSED here.
        int error = 0;
        socklen_t elen = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &elen) != 0) return fail(errno_message());
        if (error != 0) return fail(errno_message(error));
    }
    if (!set_blocking(fd.get())) return fail(errno_message());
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
    // 1500 ms becomes 1 s and 500 * 1000 = 500000 us. A total of zero tells the kernel to wait
    // without limit.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool send_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where the default SIGPIPE would
        // end the process.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// write has no counterpart to MSG_NOSIGNAL, so SIGPIPE is blocked for this thread alone while
// writing, and the previous mask is put back afterwards.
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
    // Set last, because the signal calls above may overwrite errno; it is 0 after success.
    errno = error;
    return ok;
}

}  // namespace quill::local_ai::pool

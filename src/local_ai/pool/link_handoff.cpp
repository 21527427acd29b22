/*
 * Passes connected stream sockets from one process to another as SCM_RIGHTS control data over a
 * Unix socket pair. The sender calls hand_over_link once per link, and the receiver takes each one
 * with receive_link, which waits for a message or for the channel to end. Both sides depend on the
 * same message shape, one data byte plus exactly one descriptor, and the receiver refuses anything
 * else.
 */
#include "local_ai/pool/link_handoff.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/io_result.hpp"

namespace quill::local_ai::pool {
namespace {

// A failed query gives -1, which equals none of the constants the callers compare with, so a
// descriptor that is not a socket fails their checks without an error path.
int socket_option(int fd, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return -1;
    return value;
}

// Closes every descriptor a received control message carried.
void close_carried(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header, so that is taken off first: three 4-byte descriptors leave
        // 12 bytes, hence a count of 3.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
}

}  // namespace

Result<HandoffChannel> make_handoff_channel() {
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so a descriptor stays with its own byte, and it
    // still reports the end of the channel.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return fail("cannot make the worker's link channel: " + errno_message());
    return HandoffChannel{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

bool is_handoff_channel(int fd) {
    return socket_option(fd, SO_DOMAIN) == AF_UNIX && socket_option(fd, SO_TYPE) == SOCK_SEQPACKET;
}

Status hand_over_link(int channel, int link) {
    // At least one data byte must travel, because receive_link reads a length of zero as the end
    // of the channel.
    char byte = 'L';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* carried = CMSG_FIRSTHDR(&message);
    carried->cmsg_level = SOL_SOCKET;
    carried->cmsg_type = SCM_RIGHTS;
    carried->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(carried), &link, sizeof link);
    for (;;) {
        // Never waits: a worker that does not take its links must not hold
        // the proxy's threads.
        if (::sendmsg(channel, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return {};
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return fail("the worker is gone");
        if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("the worker takes no more links");
        return fail("cannot hand the link to the worker: " + errno_message());
    }
}

Result<std::optional<UniqueFd>> receive_link(int channel) {
    char byte = 0;
    iovec data{&byte, 1};
    // Room for more than the one expected descriptor lets a message with a few extra arrive whole
    // and be refused by its length.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail("cannot read the link channel: " + errno_message());
    // An empty optional means the other end was closed, which callers can tell apart from a failed
    // read.
    if (n == 0) return std::optional<UniqueFd>{};
    cmsghdr* carried = CMSG_FIRSTHDR(&message);
    const bool one_link = !(message.msg_flags & MSG_CTRUNC) && carried != nullptr &&
                          carried->cmsg_level == SOL_SOCKET && carried->cmsg_type == SCM_RIGHTS &&
                          carried->cmsg_len == CMSG_LEN(sizeof(int)) && CMSG_NXTHDR(&message, carried) == nullptr;
    if (!one_link) {
        // The kernel has already opened the carried descriptors in this process, so refusing the
        // message without closing them would leak them.
        close_carried(message);
        return fail("a message on the link channel carried no link");
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(carried), sizeof fd);
    // Owned before the type check, so the error return below closes the descriptor.
    UniqueFd link(fd);
    if (socket_option(link.get(), SO_TYPE) != SOCK_STREAM) return fail("a link on the channel is not a stream socket");
    return std::optional<UniqueFd>(std::move(link));
}

}  // namespace quill::local_ai::pool

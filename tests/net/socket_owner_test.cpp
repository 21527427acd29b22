// Who owns a TCP socket, read from the kernel's tables: this process's own
// listener and connection, a port nobody listens on, and a peer that is
// not on the loopback. Another account's listener is in the pool's and the
// decision server's tests.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "net/socket_owner.hpp"

namespace quill::net {
namespace {

const IpAddress k_loopback{Ipv4{127, 0, 0, 1}};

// A listener on 127.0.0.1 and a port of the system's choice.
UniqueFd listen_loopback(std::uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(SocketOwner, OurListenerAndConnectionAreOurs) {
    std::uint16_t port = 0;
    UniqueFd listener = listen_loopback(port);
    const TcpEnd at{k_loopback, port};
    auto owner = tcp_listener_owner(at);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, static_cast<std::uint32_t>(::geteuid()));
    EXPECT_TRUE(process_holds_socket(::getpid(), owner->inode));
    EXPECT_FALSE(process_holds_socket(::getppid(), owner->inode));

    UniqueFd link(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(link.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Not yet accepted: the listener's user all the same.
    EXPECT_TRUE(check_loopback_peer_is_ours(link.get()));
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(check_loopback_peer_is_ours(link.get()));
    EXPECT_TRUE(check_loopback_peer_is_ours(accepted.get()));
}

TEST(SocketOwner, NothingThereOrNotLoopback) {
    std::uint16_t port = 0;
    {
        UniqueFd gone = listen_loopback(port);
    }
    EXPECT_FALSE(tcp_listener_owner({k_loopback, port}));
    EXPECT_EQ(check_loopback_peer_is_ours({k_loopback, 40000}, {k_loopback, port}).error(),
              "cannot tell who owns 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(check_loopback_peer_is_ours({k_loopback, 40000}, {IpAddress{Ipv4{192, 168, 1, 2}}, 80}).error(),
              "192.168.1.2:80 is not on this computer's loopback");
    UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(check_loopback_peer_is_ours(unconnected.get()).error(),
              "cannot tell who owns the other end of the connection");
    EXPECT_EQ(to_string(TcpEnd{IpAddress{Ipv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 5000}), "[::1]:5000");
}

}  // namespace
}  // namespace quill::net

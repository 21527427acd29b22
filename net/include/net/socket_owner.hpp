// Who owns a TCP socket of this computer, as the kernel lists it in
// /proc/net/tcp and /proc/net/tcp6: the user it belongs to and its inode,
// and whether a process holds it. A process that connects to a loopback
// port it expects to be its own child's uses this to tell that listener
// from one that another account bound first, before it sends a byte.
//
// Reads /proc at each call; thread-safe. Only the network namespace of the
// calling process is seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/ip_address.hpp"

namespace quill::net {

struct TcpEnd {
    IpAddress ip;
    std::uint16_t port = 0;
    friend bool operator==(const TcpEnd&, const TcpEnd&) = default;
};

// "127.0.0.1:5000", "[::1]:5000".
std::string to_string(const TcpEnd& end);

struct SocketOwner {
    std::uint32_t uid = 0;
    // 0 for a connection the listener has not accepted yet (the kernel
    // lists it under the listener's user).
    std::uint64_t inode = 0;
};

// The socket whose own end is `local` and whose other end is `remote`, in
// any state but listening. None when the kernel lists no such socket.
std::optional<SocketOwner> tcp_connection_owner(const TcpEnd& local, const TcpEnd& remote);
// The socket listening on exactly `local` (a wildcard listener does not
// count). None when nothing listens there.
std::optional<SocketOwner> tcp_listener_owner(const TcpEnd& local);
// Whether process `pid` has the socket `inode` among its open descriptors.
// False when it cannot tell (no such process, or another user's).
bool process_holds_socket(int pid, std::uint64_t inode);

// For a connected TCP socket `fd`: its peer is on this computer's loopback
// and the peer's own socket belongs to the user this process runs as (for
// a socket this process connected, that is the listener's user). Errors:
//   "<ip:port> is not on this computer's loopback"
//   "<ip:port> belongs to another user (uid <n>)"
//   "cannot tell who owns <ip:port>"
//   "cannot tell who owns the other end of the connection" (`fd` is not a
//   connected TCP socket)
Status check_loopback_peer_is_ours(int fd);
// The same for a connection known by its two ends: `ours` this process's
// end, `peer` the other one.
Status check_loopback_peer_is_ours(const TcpEnd& ours, const TcpEnd& peer);

}  // namespace quill::net

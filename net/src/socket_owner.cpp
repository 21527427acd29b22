/*
 * Finds out which user owns the other end of a loopback TCP connection by reading the kernel's
 * tables under /proc/net. The two ends are turned into the kernel's own hexadecimal text and
 * compared as strings with each row, and the matching row yields the uid and the socket inode.
 * check_loopback_peer_is_ours accepts a peer only if that uid equals this process's effective uid,
 * while process_holds_socket can tie an inode to one process. A table that cannot be read counts
 * as no owner, not as a match.
 */
#include "net/socket_owner.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace quill::net {
namespace {

constexpr unsigned k_listen_state = 0x0A;

// One end as the kernel writes it in /proc/net/tcp{,6}: the address as
// 32-bit words in host order, in hexadecimal, then the port.
std::string proc_text(const TcpEnd& end) {
    char out[16];
    const std::uint8_t* bytes = end.ip.is_v4() ? end.ip.v4()->data() : end.ip.v6()->data();
    const std::size_t words = end.ip.is_v4() ? 1 : 4;
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes + 4 * i, 4);
        std::snprintf(out, sizeof out, "%08X", word);
        text += out;
    }
    std::snprintf(out, sizeof out, ":%04X", end.port);
    return text + out;
}

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The first row of the family's table whose ends match (an empty `remote`
// matches any) and whose state is, or is not, listening.
std::optional<SocketOwner> find_row(const TcpEnd& local, const std::string* remote, bool listening) {
    std::unique_ptr<std::FILE, FileClose> table(std::fopen(local.ip.is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6", "re"));
    if (!table) return std::nullopt;
    const std::string want_local = proc_text(local);
    char row[512];
    if (!std::fgets(row, sizeof row, table.get())) return std::nullopt;  // the header
    while (std::fgets(row, sizeof row, table.get())) {
        char row_local[64], row_remote[64];
        unsigned state = 0, uid = 0;
        unsigned long long inode = 0;
        // Reads local end, remote end, state, uid and inode and skips the queue, timer and
        // retransmit columns. The width 63 leaves room for the terminator, and a row that does not
        // give all five values is passed over.
        if (std::sscanf(row, " %*u: %63s %63s %x %*s %*s %*s %u %*u %llu", row_local, row_remote, &state, &uid,
                        &inode) != 5)
            continue;
        if ((state == k_listen_state) != listening || want_local != row_local) continue;
        if (remote && *remote != row_remote) continue;
        return SocketOwner{uid, inode};
    }
    return std::nullopt;
}

bool is_loopback(const IpAddress& ip) {
    if (const Ipv4* v4 = ip.v4()) return (*v4)[0] == 127;
    static constexpr Ipv6 k_one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *ip.v6() == k_one;
}

std::optional<TcpEnd> end_of(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        Ipv4 ip;
        std::memcpy(ip.data(), &a.sin_addr, 4);
        return TcpEnd{{ip}, ntohs(a.sin_port)};
    }
    if (s.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
        Ipv6 ip;
        std::memcpy(ip.data(), &a.sin6_addr, 16);
        return TcpEnd{{ip}, ntohs(a.sin6_port)};
    }
    return std::nullopt;
}

}  // namespace

std::string to_string(const TcpEnd& end) {
    const std::string ip = to_string(end.ip);
    return (end.ip.is_v4() ? ip : "[" + ip + "]") + ":" + std::to_string(end.port);
}

std::optional<SocketOwner> tcp_connection_owner(const TcpEnd& local, const TcpEnd& remote) {
    const std::string want_remote = proc_text(remote);
    return find_row(local, &want_remote, false);
}

std::optional<SocketOwner> tcp_listener_owner(const TcpEnd& local) { return find_row(local, nullptr, true); }

bool process_holds_socket(int pid, std::uint64_t inode) {
    // A table row can show inode 0 when no socket object is left behind it, so 0 must not match.
    if (pid <= 0 || inode == 0) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return false;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    char target[64];
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = folder + "/" + entry->d_name;
        // readlink adds no terminator, so n bounds the comparison. An open socket reads as
        // "socket:[123]" for inode 123, and 64 bytes hold the longest such text with room to
        // spare.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) return true;
    }
    return false;
}

Status check_loopback_peer_is_ours(const TcpEnd& ours, const TcpEnd& peer) {
    if (!is_loopback(peer.ip)) return fail(to_string(peer) + " is not on this computer's loopback");
    // The peer's socket has its own end at `peer` and its other end at us.
    // A connection the peer's listener is just taking over can be missed by
    // one reading of the table: look again before giving up.
    std::optional<SocketOwner> owner;
    for (int attempt = 0; attempt < 3 && !owner; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The arguments are swapped because the row wanted is the peer's own, whose local end is
        // peer. Up to three readings are made, with 2 ms before the second and the third.
        owner = tcp_connection_owner(peer, ours);
    }
    if (!owner) return fail("cannot tell who owns " + to_string(peer));
    if (owner->uid != static_cast<std::uint32_t>(::geteuid()))
        return fail(to_string(peer) + " belongs to another user (uid " + std::to_string(owner->uid) + ")");
    return {};
}

Status check_loopback_peer_is_ours(int fd) {
    // Takes both ends from the kernel for a connected socket; an unconnected one fails at
    // getpeername. sockaddr_storage has room for either family.
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
        return fail("cannot tell who owns the other end of the connection");
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
        return fail("cannot tell who owns the other end of the connection");
    auto ours = end_of(local);
    auto theirs = end_of(peer);
    if (!ours || !theirs) return fail("cannot tell who owns the other end of the connection");
    return check_loopback_peer_is_ours(*ours, *theirs);
}

}  // namespace quill::net

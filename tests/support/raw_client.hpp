// A raw TCP client of the local servers, for what curl cannot do: stop in
// the middle of a request, hold connections open, send a body only after
// the answer came, and measure what that costs the server's process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace quill::testing {

class RawClient {
public:
    // Connects to 127.0.0.1:`port`; connected() tells whether it worked. A
    // connection the server has not accepted yet still connects (the
    // system queues it).
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { close(); }

    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Sends all of `bytes`; false when the server has closed or reset.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends `size` bytes of 'x' in pieces from one small buffer (so the
    // client itself stays small); false when the server stopped taking them.
    bool send_filler(std::uint64_t size) {
        static const std::string block(64 * 1024, 'x');
        for (std::uint64_t left = size; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            if (!send(std::string_view(block).substr(0, n))) return false;
            left -= n;
        }
        return true;
    }

    // Whatever arrives within `wait`, until the end of the head of an answer
    // ("\r\n\r\n") or the server's close; empty when nothing came.
    std::string read_head(std::chrono::milliseconds wait) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (got.find("\r\n\r\n") == std::string::npos) {
            if (!read_some(got, end) || eof_) break;
        }
        return got;
    }

    // Reads until the server closes; true when it did within `wait` (what
    // came meanwhile is appended to `got`).
    bool closed_within(std::chrono::milliseconds wait, std::string* got = nullptr) {
        std::string sink;
        std::string& into = got ? *got : sink;
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const std::size_t before = into.size();
            if (!read_some(into, end)) return eof_;
            if (into.size() == before) return true;
        }
    }

private:
    // One read that waits until `end`; false on time-out. A read of 0 bytes
    // (the server closed) or an error also returns true, adding nothing.
    bool read_some(std::string& into, std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return true;
        }
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool eof_ = false;
};

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:").
inline std::uint64_t process_status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
    return 0;
}

// Restarts this process's peak-memory count from its present size, which
// it returns (KiB).
inline std::uint64_t restart_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return process_status_kib("VmRSS:");
}

}  // namespace quill::testing

// What the home server answers to an upgrade request it will not take, seen
// by a plain TCP client on 127.0.0.1: every refusal is an HTTP answer the
// client can read whole, even when more bytes follow its request, and the
// server then ends the connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/unique_fd.hpp"
#include "home_server/home_server.hpp"

namespace quill::testing {
namespace {

struct Exchange {
    std::string answer;
    bool reset = false;  // the server reset the connection instead of closing it
    bool ended = false;  // the server ended the connection
};

// Sends `bytes`, ends the sending side, and reads until the server ends the
// connection (a minute at most, so that a server that never does fails the
// test instead of hanging it).
Exchange exchange(std::uint16_t port, const std::string& bytes) {
    Exchange out;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    char buffer[4096];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) return out;
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) out.reset = errno == ECONNRESET;
        if (n <= 0) break;
        out.answer.append(buffer, static_cast<std::size_t>(n));
    }
    out.ended = true;
    return out;
}

constexpr std::string_view k_upgrade_fields =
    "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

TEST(HomeServerUpgrade, EveryRefusalIsAnsweredAndReadableWhole) {
    home_server::HomeServerState state;
    auto info = home_server::start_home_server(state, 0);
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(info->port);
    // Bytes a client may send after its request, before it reads the answer.
    const std::string trailing(256 * 1024, 'x');
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
    };
    const Case cases[] = {
        {"a body", "GET /?hello=1 HTTP/1.1\r\n" + std::string(k_upgrade_fields) + "Content-Length: 5\r\n\r\nhello",
         "HTTP/1.1 400 "},
        {"a chunked body",
         "GET /?hello=1 HTTP/1.1\r\n" + std::string(k_upgrade_fields) + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"not HTTP", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
        {"a head over 16 KiB", "GET /?hello=1 HTTP/1.1\r\nX-Filler: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"more bytes after a refused request", "GET /other HTTP/1.1\r\nHost: x\r\n\r\n" + trailing, "HTTP/1.1 404 "},
        {"more bytes after a refused upgrade", "GET /?nothing HTTP/1.1\r\n" + std::string(k_upgrade_fields) + "\r\n" + trailing,
         "HTTP/1.1 401 "},
    };
    for (const auto& c : cases) {
        const Exchange e = exchange(*info->port, c.request);
        EXPECT_TRUE(e.ended) << c.name;
        EXPECT_FALSE(e.reset) << c.name;
        EXPECT_TRUE(e.answer.starts_with(c.status_line)) << c.name << ": " << e.answer;
        EXPECT_NE(e.answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    }
    EXPECT_EQ(home_server::read_home_server_info(state).clients, 0u);
    home_server::stop_home_server(state);
}

}  // namespace
}  // namespace quill::testing

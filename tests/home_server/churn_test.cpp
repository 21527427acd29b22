// The home server under many short connections from several threads at
// once, each ending at a different point (before, during and after its
// upgrade, in the middle of a frame, by a reset or by ending its side), and
// stopped while they come: run under the sanitizers it shows a connection
// whose state is used after it ended. Afterwards the server must still take
// a device and hold no client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/time.hpp"
#include "core/unique_fd.hpp"
#include "home_server/auth.hpp"
#include "home_server/home_server.hpp"

namespace quill::testing {
namespace {

struct Peers {
    std::mutex mutex;
    std::uint16_t port = 0;  // guarded by mutex
    std::string token;       // guarded by mutex
    std::atomic<unsigned> nonces{0};
    std::atomic<unsigned> connections{0};

    std::string query(bool full) {
        if (!full) return "hello=1";
        std::string t;
        {
            std::lock_guard lock(mutex);
            t = token;
        }
        const std::string ts = std::to_string(now_ms());
        const std::string nonce = "churnnonce" + std::to_string(1'000'000'000 + nonces.fetch_add(1));
        return "ts=" + ts + "&nonce=" + nonce + "&proof=" + home_server::device_proof(t, ts, nonce);
    }
};

// A masked text frame, as a client sends it.
std::string frame(std::string_view text) {
    std::string f(1, '\x81');
    if (text.size() < 126) {
        f += static_cast<char>(0x80 | text.size());
    } else {
        f += '\xfe';
        f += static_cast<char>(text.size() >> 8);
        f += static_cast<char>(text.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return f;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One connection from 127.0.1.`peer` (the server caps the handshakes of one
// address) that ends where `rng` says. Every read is bounded, so that a
// server that never answers fails the test instead of hanging it.
void one_connection(Peers& run, int peer, std::mt19937& rng) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000100u + static_cast<unsigned>(peer));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    const timeval wait{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    {
        std::lock_guard lock(run.mutex);
        addr.sin_port = htons(run.port);
    }
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    run.connections.fetch_add(1);
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const unsigned kind = rng() % 6;
    std::string head = "GET /?" + run.query(kind < 3) +
                       " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (kind == 4) head = head.substr(0, rng() % head.size());  // cut inside the head
    if (kind == 5) head = "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(rng() % 4096, 'x');
    send_all(fd.get(), head);
    char buffer[4096];
    if (kind < 4 && rng() % 2) (void)::recv(fd.get(), buffer, sizeof buffer, 0);  // the answer's head
    std::string frames = frame(R"({"type":"subscribe","topics":["a"]})") +
                         frame(R"({"type":"publish","topic":"a","data":1})") + frame(R"({"type":"ping"})") +
                         frame(std::string(300, 'x'));
    send_all(fd.get(), std::string_view(frames).substr(0, rng() % (frames.size() + 1)));  // cut inside a frame
    switch (rng() % 3) {
        case 0: {
            const linger reset{1, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            break;
        }
        case 1:
            ::shutdown(fd.get(), SHUT_WR);
            while (::recv(fd.get(), buffer, sizeof buffer, 0) > 0) {
            }
            break;
        default:
            break;  // just close
    }
}

TEST(HomeServerChurn, ConnectionsEndingAnywhereWhileTheServerStopsLeaveNothingBehind) {
    home_server::HomeServerState state;
    state.device_timings.ping_interval = std::chrono::milliseconds(5);  // pings in flight as connections end
    Peers run;
    constexpr int k_rounds = 12;
    constexpr int k_threads = 6;
    constexpr int k_per_thread = 40;
    for (int round = 0; round < k_rounds; ++round) {
        auto info = home_server::start_home_server(state, 0);
        ASSERT_TRUE(info) << info.error();
        {
            std::lock_guard lock(run.mutex);
            run.port = *info->port;
            run.token = *info->token;
        }
        const unsigned before = run.connections.load();
        std::atomic<int> finished{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < k_threads; ++t)
            clients.emplace_back([&run, &finished, t, round] {
                std::mt19937 rng(static_cast<unsigned>(round * 7919 + t));
                for (int i = 0; i < k_per_thread; ++i) one_connection(run, t + 1, rng);
                finished.fetch_add(1);
            });
        // Stop while connections come, at a different point each round.
        const unsigned stop_after = before + 20 + static_cast<unsigned>(round) * 15;
        while (run.connections.load() < stop_after && finished.load() < k_threads) std::this_thread::yield();
        const auto stopped = home_server::stop_home_server(state);
        EXPECT_FALSE(stopped.running);
        EXPECT_EQ(stopped.clients, 0u) << "round " << round;
        for (auto& c : clients) c.join();
    }
    // The server still works: a device comes in.
    auto info = home_server::start_home_server(state, 0);
    ASSERT_TRUE(info) << info.error();
    {
        std::lock_guard lock(run.mutex);
        run.port = *info->port;
        run.token = *info->token;
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*info->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send_all(fd.get(), "GET /?" + run.query(true) +
                           " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const timeval wait{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[512];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    const std::string_view answer(buffer, static_cast<std::size_t>(n));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
    home_server::stop_home_server(state);
}

// The state may go as soon as the stop returns (a test's state, or the
// application's at exit), while devices are still in the middle of their
// upgrade: none of them may touch it afterwards.
TEST(HomeServerChurn, TheStateGoesRightAfterTheStopWhileDevicesComeIn) {
    Peers run;
    constexpr int k_rounds = 20;
    constexpr int k_threads = 6;
    for (int round = 0; round < k_rounds; ++round) {
        auto state = std::make_unique<home_server::HomeServerState>();
        auto info = home_server::start_home_server(*state, 0);
        ASSERT_TRUE(info) << info.error();
        {
            std::lock_guard lock(run.mutex);
            run.port = *info->port;
            run.token = *info->token;
        }
        const unsigned before = run.connections.load();
        std::atomic<bool> stopping{false};
        std::vector<std::thread> clients;
        for (int t = 0; t < k_threads; ++t)
            clients.emplace_back([&run, &stopping, t, round] {
                std::mt19937 rng(static_cast<unsigned>(round * 104729 + t));
                while (!stopping.load()) one_connection(run, t + 1, rng);
            });
        // Bounded, so that clients that cannot connect fail the test instead of hanging it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (run.connections.load() < before + 10 + static_cast<unsigned>(round) * 3 &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        EXPECT_GE(run.connections.load(), before + 10) << "round " << round << ": too few connections";
        EXPECT_EQ(home_server::stop_home_server(*state).clients, 0u) << "round " << round;
        state.reset();
        stopping.store(true);
        for (auto& c : clients) c.join();
    }
    // What is still on its way in has time to run into the freed state.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace quill::testing

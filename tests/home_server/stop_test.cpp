// What a stop leaves of a run, seen by plain TCP clients on 127.0.0.1: a
// device held on its way into the hub while the server stops never joins it
// and gets the stop's close frame; a device that never answers that frame
// and a connection that never sent its request are closed by the time the
// stop returns; a decision of one run is not taken by the next; and a port
// taken on any one address between a stop and a start is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/time.hpp"
#include "core/unique_fd.hpp"
#include "home_server/auth.hpp"
#include "home_server/home_server.hpp"

namespace quill::testing {
namespace {

using namespace std::chrono_literals;

UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

std::string proof_query(const std::string& token) {
    static std::atomic<unsigned> counter{0};
    const std::string ts = std::to_string(now_ms());
    const std::string nonce = "stopnonce" + std::to_string(1'000'000 + counter.fetch_add(1));
    return "ts=" + ts + "&nonce=" + nonce + "&proof=" + home_server::device_proof(token, ts, nonce);
}

// Sends a full device's upgrade request and reads the answer's head.
std::string upgrade(int fd, const std::string& token) {
    const std::string head = "GET /?" + proof_query(token) +
                             " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return {};
    std::string answer;
    char c = 0;
    while (!answer.ends_with("\r\n\r\n")) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20'000) <= 0 || ::recv(fd, &c, 1, 0) != 1) break;
        answer += c;
    }
    return answer;
}

// What the server sent after the head until it ended the connection, and
// whether it did within `wait`.
struct Rest {
    std::string bytes;
    bool ended = false;
};
Rest read_to_end(int fd, std::chrono::milliseconds wait) {
    Rest out;
    char buffer[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    out.ended = true;
    return out;
}

// An unmasked close frame with code 1000 and no reason.
const std::string k_normal_close("\x88\x02\x03\xe8", 4);

// Holds every device between its upgrade and its join until let go.
struct JoinGate {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned arrived = 0;  // guarded by mutex
    bool open = false;     // guarded by mutex

    void hold() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool wait_arrived(unsigned n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return arrived >= n; });
    }
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(HomeServerStop, ADeviceHeldOnItsWayInWhileTheServerStopsNeverJoinsAndGetsTheCloseFrame) {
    home_server::HomeServerState state;
    JoinGate gate;
    state.before_device_joins = [&gate] { gate.hold(); };
    auto info = home_server::start_home_server(state, 0);
    ASSERT_TRUE(info) << info.error();
    UniqueFd device = connect_to(*info->port);
    ASSERT_TRUE(device);
    ASSERT_TRUE(upgrade(device.get(), *info->token).starts_with("HTTP/1.1 101 "));
    ASSERT_TRUE(gate.wait_arrived(1));

    home_server::HomeServerInfo stopped;
    std::thread stopper([&] { stopped = home_server::stop_home_server(state); });
    // The stop empties the slot and closes the hub in one step: from here on
    // the held device comes in only after the hub was emptied.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (home_server::read_home_server_info(state).running && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    gate.let_go();
    stopper.join();
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.clients, 0u);
    EXPECT_EQ(home_server::read_home_server_info(state).clients, 0u);
    // The device never answers: the close frame came, and the connection
    // ended with the stop.
    const Rest rest = read_to_end(device.get(), 5s);
    EXPECT_EQ(rest.bytes, k_normal_close);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(home_server::read_home_server_info(state).clients, 0u);
}

TEST(HomeServerStop, NothingOfTheRunStaysOpenOnceTheStopReturns) {
    home_server::HomeServerState state;
    auto info = home_server::start_home_server(state, 0);
    ASSERT_TRUE(info) << info.error();
    // A device that will not answer the close frame, one that never sent a
    // request, and one that sent half of it.
    UniqueFd device = connect_to(*info->port);
    ASSERT_TRUE(device);
    ASSERT_TRUE(upgrade(device.get(), *info->token).starts_with("HTTP/1.1 101 "));
    UniqueFd silent = connect_to(*info->port);
    UniqueFd halfway = connect_to(*info->port);
    ASSERT_TRUE(silent && halfway);
    ASSERT_EQ(::send(halfway.get(), "GET /?hello=1 HTTP/1.1\r\n", 24, MSG_NOSIGNAL), 24);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (home_server::read_home_server_info(state).clients < 1 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(home_server::read_home_server_info(state).clients, 1u);

    EXPECT_EQ(home_server::stop_home_server(state).clients, 0u);
    // Without the stop's cut the device would wait 75 s for its next frame
    // and the others 10 s for their deadline.
    const Rest at_device = read_to_end(device.get(), 5s);
    EXPECT_EQ(at_device.bytes, k_normal_close);
    EXPECT_TRUE(at_device.ended);
    for (int fd : {silent.get(), halfway.get()}) {
        const Rest rest = read_to_end(fd, 5s);
        EXPECT_TRUE(rest.bytes.empty());
        EXPECT_TRUE(rest.ended);
    }
}

TEST(HomeServerStop, AProofIsTakenOnlyByTheRunItsConnectionBelongsTo) {
    home_server::HomeServerState state;
    auto first = home_server::start_home_server(state, 0);
    ASSERT_TRUE(first) << first.error();
    const std::uint64_t old_run = (*state.server.lock_or_panic(home_server::HomeServerState::server_lock))->run;
    EXPECT_EQ(home_server::decide_device_upgrade(state, proof_query(*first->token), now_ms(), old_run).status, 0u);
    home_server::stop_home_server(state);
    auto second = home_server::start_home_server(state, 0);
    ASSERT_TRUE(second) << second.error();
    const std::uint64_t new_run = (*state.server.lock_or_panic(home_server::HomeServerState::server_lock))->run;
    EXPECT_NE(new_run, old_run);
    // A connection still on its way in from the stopped run: refused even
    // with a proof of the new token, and that proof stays usable.
    const std::string query = proof_query(*second->token);
    EXPECT_EQ(home_server::decide_device_upgrade(state, query, now_ms(), old_run).status, 401u);
    EXPECT_EQ(home_server::decide_device_upgrade(state, query, now_ms(), new_run).status, 0u);
    EXPECT_EQ(home_server::decide_device_upgrade(state, proof_query(*first->token), now_ms(), new_run).status, 401u);
    home_server::stop_home_server(state);
}

// Between a stop and the next start the port is free, and another program
// (another account's included) may listen on it on one address: the start
// then fails instead of sharing the port, and works again once it is free.
TEST(HomeServerStop, APortTakenOnAnyOneAddressAfterAStopIsRefusedToTheNextStart) {
    home_server::HomeServerState state;
    for (const std::uint32_t address : {INADDR_ANY, INADDR_LOOPBACK, 0x7f000009u}) {
        auto info = home_server::start_home_server(state, 0);
        ASSERT_TRUE(info) << info.error();
        const std::uint16_t port = *info->port;
        home_server::stop_home_server(state);
        UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(address);
        ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << address;
        ASSERT_EQ(::listen(other.get(), 1), 0);
        const auto refused = home_server::start_home_server(state, port);
        ASSERT_FALSE(refused) << address;
        EXPECT_EQ(refused.error(), "Port " + std::to_string(port) + " is already in use by another program.");
        EXPECT_FALSE(home_server::read_home_server_info(state).running);
        other = UniqueFd();
        const auto again = home_server::start_home_server(state, port);
        ASSERT_TRUE(again) << again.error();
        EXPECT_NE(again->token, info->token);
        home_server::stop_home_server(state);
    }
}

}  // namespace
}  // namespace quill::testing

// The lending proxy, its hand-over of links and the worker's port over real
// loopback sockets: the token, its deadline, the admission limits, links
// served by a real worker child on their own socket, the peer's user, the
// coordinator's own links, and the worker's refusal of COMM_INIT.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "local_ai/pool/pool_proxy.hpp"
#include "local_ai/pool/sockets.hpp"
#include "child_run.hpp"
#include "job_process/job_registry.hpp"
#include "local_ai/pool/lending.hpp"
#include "local_ai/pool/link_handoff.hpp"
#include "local_ai/pool/worker_links.hpp"
#include "net/socket_owner.hpp"
#include "local_ai/pool/pool_settings.hpp"
#include "other_user_listener.hpp"
#include "pool_process.hpp"
#include "temp_folder.hpp"

namespace quill::local_ai::pool {
namespace {

using namespace std::chrono_literals;

SocketAddress loopback(std::uint8_t last, std::uint16_t port = 0) { return {{net::Ipv4{127, 0, 0, last}}, port}; }

// The worker's side of a hand-over channel, as a stand-in: echoes every
// link it is handed (one thread each), shutting each down at its end as the
// worker does, and counts them.
class HandoffEcho {
public:
    HandoffEcho() {
        auto pair = make_handoff_channel();
        EXPECT_TRUE(pair) << pair.error();
        channel_ = std::make_shared<const UniqueFd>(std::move(pair->proxy_end));
        thread_ = std::thread([this, end = std::move(pair->worker_end)] {
            for (;;) {
                auto link = receive_link(end.get());
                if (!link || !*link) return;
                accepted_.fetch_add(1);
                std::lock_guard lock(mutex_);
                workers_.emplace_back([c = std::move(**link)] {
                    char buf[4096];
                    ssize_t n;
                    while ((n = ::recv(c.get(), buf, sizeof buf, 0)) > 0) send_all(c.get(), buf, static_cast<std::size_t>(n));
                    ::shutdown(c.get(), SHUT_RDWR);
                });
            }
        });
    }
    ~HandoffEcho() {
        channel_.reset();  // the proxies given it are gone by now: the channel ends
        thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& w : workers_) w.detach();
    }
    AdmitHandler handler(const PoolToken& token, std::chrono::milliseconds deadline) const {
        return AdmitHandler{token, channel_, deadline};
    }
    int accepted() const { return accepted_.load(); }

private:
    std::shared_ptr<const UniqueFd> channel_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::atomic<int> accepted_{0};
};

// A client socket bound to 127.0.0.`source` and connected to `to`.
UniqueFd client(const SocketAddress& to, std::uint8_t source = 1) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage s;
    socklen_t len = to_sockaddr(loopback(source), s);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&s), len), 0);
    len = to_sockaddr(to, s);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&s), len), 0) << std::strerror(errno);
    return fd;
}

// True when the peer closed the link within `limit` without sending a byte.
bool closed_silently(int fd, std::chrono::milliseconds limit = testing::k_patience) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

bool echoes(int fd, const std::string& text) {
    if (!send_all(fd, text.data(), text.size())) return false;
    std::string got;
    while (got.size() < text.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return false;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got == text;
}

std::size_t link_count(PoolProxy& proxy) { return proxy.shared()->links.lock_anyway()->size(); }

bool wait_links(PoolProxy& proxy, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + testing::k_patience;
    while (link_count(proxy) != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

PoolToken token_of(std::uint8_t fill) {
    PoolToken t;
    t.fill(fill);
    return t;
}

TEST(LendingProxy, TokenByteByByteIsAdmittedWrongTokenIsClosedUnanswered) {
    HandoffEcho worker;
    const PoolToken token = token_of(0x5a);
    auto proxy = start_lending_proxy(loopback(1), worker.handler(token, 3000ms));
    ASSERT_TRUE(proxy) << proxy.error();
    const SocketAddress at = (*proxy)->local_address();
    ASSERT_NE(at.port, 0);

    UniqueFd good = client(at);
    for (std::uint8_t b : token) {
        ASSERT_TRUE(send_all(good.get(), &b, 1));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(echoes(good.get(), "ping through the pool"));

    UniqueFd wrong = client(at);
    PoolToken bad = token;
    bad[17] ^= 0x01;
    ASSERT_TRUE(send_all(wrong.get(), bad.data(), bad.size()));
    EXPECT_TRUE(closed_silently(wrong.get()));
    EXPECT_EQ(worker.accepted(), 1);
    // A link the worker is done with leaves the proxy's count.
    ::shutdown(good.get(), SHUT_WR);
    EXPECT_TRUE(closed_silently(good.get()));
    EXPECT_TRUE(wait_links(**proxy, 0));
}

TEST(LendingProxy, ShortTokenIsClosedAtTheDeadline) {
    HandoffEcho worker;
    auto proxy = start_lending_proxy(loopback(1), worker.handler(token_of(1), 3000ms));
    ASSERT_TRUE(proxy);
    const auto started = std::chrono::steady_clock::now();
    UniqueFd link = client((*proxy)->local_address());
    const PoolToken almost = token_of(1);
    ASSERT_TRUE(send_all(link.get(), almost.data(), 31));
    EXPECT_TRUE(closed_silently(link.get()));
    // The deadline is a floor: never closed before it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_EQ(worker.accepted(), 0);
}

TEST(LendingProxy, PendingLinksAreLimitedInAllAndPerPeer) {
    HandoffEcho worker;
    // A long deadline: a close seen here is a refusal, never the deadline.
    auto proxy = start_lending_proxy(loopback(1), worker.handler(token_of(2), 600000ms));
    ASSERT_TRUE(proxy);
    const SocketAddress at = (*proxy)->local_address();
    std::vector<UniqueFd> held;
    for (std::uint8_t i = 0; i < 4; ++i) held.push_back(client(at, 2));
    ASSERT_TRUE(wait_links(**proxy, 4));
    UniqueFd fifth = client(at, 2);
    EXPECT_TRUE(closed_silently(fifth.get()));
    for (std::uint8_t source = 3; held.size() < 16; ++source)
        for (int i = 0; i < 4 && held.size() < 16; ++i) held.push_back(client(at, source));
    ASSERT_TRUE(wait_links(**proxy, 16));
    UniqueFd seventeenth = client(at, 40);
    EXPECT_TRUE(closed_silently(seventeenth.get()));
    // A link that showed its token no longer counts as pending.
    const PoolToken token = token_of(2);
    ASSERT_TRUE(send_all(held[0].get(), token.data(), token.size()));
    EXPECT_TRUE(echoes(held[0].get(), "x"));
    UniqueFd again = client(at, 41);
    ASSERT_TRUE(wait_links(**proxy, 17));
}

// A ggml RPC client's first steps: HELLO, then one command.
bool rpc_command(int fd, std::uint8_t cmd, const void* input, std::uint64_t size, std::vector<std::uint8_t>& reply) {
    if (!send_all(fd, &cmd, 1) || !send_all(fd, &size, 8) || (size && !send_all(fd, input, size))) return false;
    std::uint64_t out = 0;
    std::size_t got = 0;
    while (got < 8) {
        const ssize_t n = ::recv(fd, reinterpret_cast<char*>(&out) + got, 8 - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    if (out > 4096) return false;
    reply.assign(out, 0);
    got = 0;
    while (got < out) {
        const ssize_t n = ::recv(fd, reply.data() + got, out - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t inode_of(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A real worker child taking its links over a hand-over channel, behind a
// lending proxy on 127.0.0.1, started in the lending's order: the proxy
// first, so the worker is started while the proxy's sockets are open.
struct HandedWorker {
    std::uint16_t port = testing::free_loopback_port();
    testing::TempFolder cache;
    PoolToken token = token_of(0x44);
    std::shared_ptr<const UniqueFd> channel;  // the proxy's end
    std::uint64_t worker_end_inode = 0;
    std::optional<RpcWorker> worker;
    std::unique_ptr<PoolProxy> proxy;
    explicit HandedWorker(std::chrono::milliseconds deadline = 3000ms) {
        auto pair = make_handoff_channel();
        EXPECT_TRUE(pair) << pair.error();
        if (!pair) return;
        channel = std::make_shared<const UniqueFd>(std::move(pair->proxy_end));
        worker_end_inode = inode_of(pair->worker_end.get());
        auto lending = start_lending_proxy(loopback(1), AdmitHandler{token, channel, deadline});
        EXPECT_TRUE(lending) << lending.error();
        if (lending) proxy = std::move(*lending);
        PoolSettings settings;
        settings.program = QUILLMARK_EXE;
        set_pool_settings(settings);
        auto started = start_rpc_worker("127.0.0.1:" + std::to_string(port), cache.path(), std::move(pair->worker_end));
        set_pool_settings({});
        EXPECT_TRUE(started) << started.error();
        if (started) worker.emplace(std::move(*started));
    }
    ~HandedWorker() {
        if (proxy) proxy->close();
        if (worker) {
            ::kill(worker->process.pid(), SIGKILL);
            (void)job_process::wait_job_process(worker->process);
        }
    }
    UniqueFd link(const PoolToken& shown) {
        UniqueFd fd = client(proxy->local_address());
        EXPECT_TRUE(send_all(fd.get(), shown.data(), shown.size()));
        return fd;
    }
};

// The inode of the socket the listener at `at` accepted for client `fd`.
std::optional<std::uint64_t> accepted_socket(int fd, const SocketAddress& at) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return std::nullopt;
    const auto ours = from_sockaddr(s);
    if (!ours) return std::nullopt;
    auto owner = net::tcp_connection_owner({at.ip, at.port}, {ours->ip, ours->port});
    if (!owner) return std::nullopt;
    return owner->inode;
}

TEST(HandedLink, TheWorkerServesTheLinkOnItsOwnSocketAndAWrongTokenReachesNothing) {
    HandedWorker lender;
    ASSERT_TRUE(lender.worker && lender.proxy);
    UniqueFd wrong = lender.link(token_of(0x45));
    EXPECT_TRUE(closed_silently(wrong.get()));

    UniqueFd rpc = lender.link(lender.token);
    std::vector<std::uint8_t> reply;
    std::uint8_t caps[24] = {};
    ASSERT_TRUE(rpc_command(rpc.get(), 14, caps, sizeof caps, reply));  // HELLO
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[0], 8);
    // No relay: the worker child holds the very socket the proxy accepted.
    const auto inode = accepted_socket(rpc.get(), lender.proxy->local_address());
    ASSERT_TRUE(inode);
    EXPECT_TRUE(net::process_holds_socket(lender.worker->process.pid(), *inode));
    ASSERT_TRUE(wait_links(*lender.proxy, 1));

    // Served one at a time: a second link waits, and is served once the
    // first one goes; the first leaves the proxy's count.
    UniqueFd next = lender.link(lender.token);
    rpc.reset();
    ASSERT_TRUE(rpc_command(next.get(), 14, caps, sizeof caps, reply));
    EXPECT_EQ(reply[0], 8);
    EXPECT_TRUE(wait_links(*lender.proxy, 1));

    // Stopping the lending ends a link the worker serves.
    lender.proxy->close();
    EXPECT_TRUE(closed_silently(next.get()));
}

// HELLO, then the commands a client asks first: how many devices the
// worker lends and the first one's alignment. Empty when one failed.
std::string first_rpc_answers(int fd) {
    std::vector<std::uint8_t> reply;
    std::uint8_t caps[24] = {};
    if (!rpc_command(fd, 14, caps, sizeof caps, reply) || reply.size() < 3) return {};  // HELLO
    std::string answers = "protocol " + std::to_string(reply[0]);
    if (!rpc_command(fd, 15, nullptr, 0, reply) || reply.size() != 4) return {};  // DEVICE_COUNT
    std::uint32_t devices = 0;
    std::memcpy(&devices, reply.data(), sizeof devices);
    answers += devices > 0 ? ", devices" : ", no device";
    const std::uint32_t first = 0;
    if (!rpc_command(fd, 1, &first, sizeof first, reply) || reply.size() != 8) return {};  // GET_ALIGNMENT
    std::uint64_t alignment = 0;
    std::memcpy(&alignment, reply.data(), sizeof alignment);
    answers += alignment != 0 && (alignment & (alignment - 1)) == 0 ? ", aligned" : ", no alignment";
    return answers;
}

enum class Leaving { close, reset };

void leave(UniqueFd& fd, Leaving how) {
    if (how == Leaving::reset) {
        const linger now{1, 0};  // closing sends a reset
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    fd.reset();
}

// Peers that leave before, during or right after their handshake are
// forgotten as they go (the deadline is too far off to be what ends them),
// and none of them stalls the worker: the next link is served.
TEST(HandedLink, PeersLeavingMidHandshakeAreForgottenAndTheNextLinkIsServed) {
    HandedWorker lender(600000ms);
    ASSERT_TRUE(lender.worker && lender.proxy);
    const std::string token(lender.token.begin(), lender.token.end());
    const std::string half_hello("\x0e\x18\x00\x00", 4);  // HELLO and half of its size
    struct Case {
        const char* what;
        std::string sent;
        Leaving how;
    };
    const Case cases[] = {
        {"nothing sent, closed", "", Leaving::close},
        {"nothing sent, reset", "", Leaving::reset},
        {"half the token, closed", token.substr(0, 16), Leaving::close},
        {"half the token, reset", token.substr(0, 16), Leaving::reset},
        {"the token, closed", token, Leaving::close},
        {"the token, reset", token, Leaving::reset},
        {"the token and half a HELLO, closed", token + half_hello, Leaving::close},
        {"the token and half a HELLO, reset", token + half_hello, Leaving::reset},
    };
    for (const Case& c : cases) {
        UniqueFd fd = client(lender.proxy->local_address());
        ASSERT_TRUE(wait_links(*lender.proxy, 1)) << c.what;
        ASSERT_TRUE(send_all(fd.get(), c.sent.data(), c.sent.size())) << c.what;
        leave(fd, c.how);
        EXPECT_TRUE(wait_links(*lender.proxy, 0)) << c.what;
    }
    UniqueFd rpc = lender.link(lender.token);
    EXPECT_EQ(first_rpc_answers(rpc.get()), "protocol 8, devices, aligned");
}

// The distinct socket inodes among process `pid`'s descriptors, but its
// standard output and error (inherited from whoever runs the test).
std::set<std::uint64_t> sockets_held(pid_t pid) {
    std::set<std::uint64_t> inodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string name = entry.path().filename().string();
        if (name == "1" || name == "2") continue;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) inodes.insert(std::stoull(target.substr(8)));
    }
    return inodes;
}

// No socket of the lending reaches a child it is not meant for: a program
// started while a link is served holds none, and the worker holds its end
// of the channel, its own listener and the link it serves, never the
// proxy's listener or the proxy's end of the channel.
TEST(HandedLink, NoSocketOfTheLendingLeaksIntoChildren) {
    HandedWorker lender;
    ASSERT_TRUE(lender.worker && lender.proxy);
    UniqueFd rpc = lender.link(lender.token);
    ASSERT_EQ(first_rpc_answers(rpc.get()), "protocol 8, devices, aligned");
    ASSERT_TRUE(wait_links(*lender.proxy, 1));
    const SocketAddress at = lender.proxy->local_address();
    const auto link = accepted_socket(rpc.get(), at);
    const auto proxy_listener = net::tcp_listener_owner({at.ip, at.port});
    const auto worker_listener = net::tcp_listener_owner({loopback(1).ip, lender.port});
    ASSERT_TRUE(link && proxy_listener && worker_listener);

    job_process::SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"60"};
    options.stdout_mode = job_process::Stdio::null;
    options.stderr_mode = job_process::Stdio::null;
    auto other = job_process::spawn_process(options);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(sockets_held(other->pid()), std::set<std::uint64_t>{});

    const std::set<std::uint64_t> expected{lender.worker_end_inode, worker_listener->inode, *link};
    EXPECT_EQ(sockets_held(lender.worker->process.pid()), expected);
    EXPECT_NE(proxy_listener->inode, 0u);
    EXPECT_EQ(expected.count(proxy_listener->inode), 0u);
    EXPECT_EQ(expected.count(inode_of(lender.channel->get())), 0u);
}

// The worker died and another account bound its port: a link that shows
// the right token is closed, and that listener never hears of it (the
// proxy never dials the port; the next connection it accepts is ours).
TEST(HandedLink, AGoneWorkersPortTakenByAnotherUserNeverGetsALink) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as another user";
    HandedWorker lender;
    ASSERT_TRUE(lender.worker && lender.proxy);
    ::kill(lender.worker->process.pid(), SIGKILL);
    ASSERT_TRUE(job_process::wait_job_process(lender.worker->process));
    lender.worker.reset();
    testing::OtherUserListener squatter(lender.port);
    ASSERT_TRUE(squatter.listening()) << squatter.report();

    UniqueFd link = lender.link(lender.token);
    const std::string weights = "tensor bytes and a prompt's activations";
    (void)send_all(link.get(), weights.data(), weights.size());
    pollfd p{link.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testing::k_patience).count())), 1);
    char c;
    EXPECT_LE(::recv(link.get(), &c, 1, 0), 0);

    UniqueFd sentinel = client(loopback(1, lender.port));
    ASSERT_TRUE(send_all(sentinel.get(), "sentinel", 8));
    ASSERT_TRUE(squatter.wait_for("sentinel")) << squatter.report();
    EXPECT_EQ(squatter.report(), "listening\naccepted\ngot 8 b'sentinel'\n");
}

// The worker child started on a port another account holds fails to start
// instead of announcing itself.
TEST(LendingWorker, APortAnotherUserHoldsFailsTheStart) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as another user";
    const std::uint16_t port = testing::free_loopback_port();
    testing::OtherUserListener squatter(port);
    ASSERT_TRUE(squatter.listening()) << squatter.report();
    PoolSettings settings;
    settings.program = QUILLMARK_EXE;
    set_pool_settings(settings);
    testing::TempFolder cache;
    auto worker = start_rpc_worker("127.0.0.1:" + std::to_string(port), cache.path());
    set_pool_settings({});
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error(), "the RPC worker did not start (see the app log); this build may lack the RPC backend");
    EXPECT_EQ(squatter.report().find("accepted"), std::string::npos) << squatter.report();
}

// A listener that accepts and holds every connection.
struct Sink {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    SocketAddress address;
    std::vector<int> held;
    std::mutex mutex;
    std::thread thread;
    Sink() {
        sockaddr_storage s;
        socklen_t len = to_sockaddr(loopback(1), s);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&s), len);
        ::listen(fd.get(), 256);
        len = sizeof s;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&s), &len);
        address = *from_sockaddr(s);
        thread = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lock(mutex);
                held.push_back(c);
            }
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    ~Sink() {
        ::shutdown(fd.get(), SHUT_RDWR);
        thread.join();
        for (int c : held) ::close(c);
    }
};

// The first `n` bytes a held link received.
std::string first_bytes(int fd, std::size_t n) {
    std::string got(n, '\0');
    std::size_t filled = 0;
    while (filled < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        const ssize_t r = ::recv(fd, got.data() + filled, n - filled, 0);
        if (r <= 0) break;
        filled += static_cast<std::size_t>(r);
    }
    got.resize(filled);
    return got;
}

int held_link(Sink& sink, std::size_t index) {
    const auto deadline = std::chrono::steady_clock::now() + testing::k_patience;
    while (sink.count() <= index && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(sink.mutex);
    return index < sink.held.size() ? sink.held[index] : -1;
}

TEST(WorkerLinks, ALentComputersLinkStartsWithItsTokenOthersWithTheProtocol) {
    Sink remote;
    const std::string endpoint = to_text(remote.address);
    const PoolToken token = token_of(7);
    set_worker_tokens({{endpoint, token}});
    auto lent = open_worker_link(endpoint);
    ASSERT_TRUE(lent) << lent.error();
    ASSERT_TRUE(send_all(lent->get(), "\x0e", 1));  // the protocol's first byte
    const int first = held_link(remote, 0);
    ASSERT_GE(first, 0);
    EXPECT_EQ(first_bytes(first, 33), std::string(token.begin(), token.end()) + "\x0e");

    set_worker_tokens({});
    auto plain = open_worker_link(endpoint);
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_TRUE(send_all(plain->get(), "\x0e", 1));
    const int second = held_link(remote, 1);
    ASSERT_GE(second, 0);
    EXPECT_EQ(first_bytes(second, 1), "\x0e");

    struct Case {
        std::string endpoint, error;
    };
    const std::uint16_t closed = testing::free_loopback_port();
    const Case cases[] = {
        {"localhost:5000", "localhost:5000 is not an ip:port address"},
        {"127.0.0.1:" + std::to_string(closed),
         "cannot reach the worker at 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
    };
    for (const auto& c : cases) {
        auto r = open_worker_link(c.endpoint);
        ASSERT_FALSE(r) << c.endpoint;
        EXPECT_EQ(r.error(), c.error);
    }
}

// A worker port on this computer that another account holds is sent
// nothing, not even the token.
TEST(WorkerLinks, AnotherUsersLoopbackListenerGetsNoByte) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as another user";
    const std::uint16_t port = testing::free_loopback_port();
    testing::OtherUserListener squatter(port);
    ASSERT_TRUE(squatter.listening()) << squatter.report();
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    set_worker_tokens({{endpoint, token_of(9)}});
    auto link = open_worker_link(endpoint);
    set_worker_tokens({});
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().find("belongs to another user (uid 65534)"), std::string::npos) << link.error();
    EXPECT_TRUE(squatter.wait_for("closed")) << squatter.report();
    EXPECT_EQ(squatter.report().find("got"), std::string::npos) << squatter.report();
}

// Runs `body` in a child process that runs as user `nobody`; its exit code.
template <class Body>
int as_other_user(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RpcWorkerPort, RefusesCommInitAndOtherUsers) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as another user";
    const std::uint16_t port = testing::free_loopback_port();
    testing::TempFolder cache;
    // The library's own error lines show at the debug level.
    testing::PoolProcess worker({"--quillmark-rpc-worker", "127.0.0.1:" + std::to_string(port), cache.path().string()},
                                {"QUILLMARK_LOG=debug"});
    ASSERT_TRUE(worker.read_line());
    ASSERT_TRUE(testing::wait_listening(port));

    // Another user's connection is dropped before it is served.
    EXPECT_EQ(as_other_user([&] { return closed_silently(client(loopback(1, port)).get()) ? 0 : 1; }), 0);
    EXPECT_TRUE(worker.wait_err("refused a local connection of another user"));

    UniqueFd rpc = client(loopback(1, port));
    std::vector<std::uint8_t> reply;
    std::uint8_t caps[24] = {};
    ASSERT_TRUE(rpc_command(rpc.get(), 14, caps, sizeof caps, reply));  // HELLO
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[0], 8);  // protocol 8.x
    const std::uint16_t comm_port = testing::free_loopback_port();
    struct {
        std::uint32_t device, rank, world, port;
        char host[64];
    } init{0, 0, 2, comm_port, {}};
    ASSERT_TRUE(rpc_command(rpc.get(), 20, &init, sizeof init, reply));  // COMM_INIT, rank 0
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], 0);  // refused
    EXPECT_TRUE(worker.wait_err("refused: this server serves layer split only"));
    // Nothing listens on the port it named, on any address.
    const auto listeners = testing::run_child({"ss", "-Hltn", "sport = :" + std::to_string(comm_port)});
    EXPECT_EQ(listeners.exit_code, 0);
    EXPECT_EQ(listeners.out, "");
    // The worker itself listens on loopback only.
    const auto own = testing::run_child({"ss", "-Hltn", "sport = :" + std::to_string(port)});
    EXPECT_NE(own.out.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << own.out;
    EXPECT_EQ(own.out.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << own.out;
}

}  // namespace
}  // namespace quill::local_ai::pool

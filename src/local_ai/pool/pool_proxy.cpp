/*
 * Listens on a network address, demands the pool token from each connection and hands those that
 * show it to the worker process as whole sockets, so no traffic is relayed here. One accept thread
 * registers every admitted link in the shared map and starts a detached thread for it, which
 * checks the token, passes the socket on and waits for the link to end. The map holds a second
 * descriptor for each link, through which a stop can end them all. The stop flag must be set
 * before the map is emptied.
 */
#include "local_ai/pool/pool_proxy.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/io_result.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "local_ai/pool/link_handoff.hpp"
#include "local_ai/pool/sockets.hpp"

namespace quill::local_ai::pool {
namespace {

constexpr std::string_view k_log = "quill_mark_lib::local_ai::pool";
constexpr std::size_t k_max_links = 64;
constexpr std::size_t k_max_pending = 16;
// The per-peer share is smaller than the total of 16, so one address cannot take every place for
// links that have yet to show the token.
constexpr std::size_t k_max_pending_per_peer = 4;
// The listener does not block, so this is both the polling interval for new connections and about
// the longest an idle accept loop takes to notice the stop flag.
constexpr auto k_accept_pause = std::chrono::milliseconds(25);

PoisonMutex<std::vector<std::weak_ptr<PoolProxyShared>>>& running_pool_proxies() {
    // Never freed, so threads still running while the process exits do not meet a destroyed list.
    // The weak pointers keep the list from holding ended proxies alive.
    static auto* list = new PoisonMutex<std::vector<std::weak_ptr<PoolProxyShared>>>;
    return *list;
}

UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

void shut(int fd) {
    // shutdown acts on the connection, not on one descriptor, so it also ends the link for the
    // worker's copy and wakes the thread waiting on it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Until the link has ended for the worker: it shuts the socket down once
// it is done with the link, and a reset or our own stop ends it too. Data
// arriving on the link does not wake this thread (no events are asked for).
void wait_for_link_end(int link) {
    // With no events asked for, poll still reports hang-ups and errors, which are what ends the
    // wait.
    pollfd p{link, 0, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// The token first, then the link goes to the worker.
void admit_proxy_connection(const AdmitHandler& admit, UniqueFd link, std::atomic<bool>& connected) {
    (void)set_blocking(link.get());
    (void)set_no_delay(link.get());
    // Without keepalive, a peer that vanished without closing would leave the wait at the end of
    // this function pending forever.
    enable_link_keepalive(link.get());
    if (!link_shows_token(link.get(), admit.token, admit.deadline)) return;
    // From here the link no longer counts as pending in admitted, though it still counts towards
    // k_max_links.
    connected.store(true);
    // The worker reads this socket as it is: without the token's time limit.
    (void)set_read_timeout(link.get(), std::chrono::milliseconds(0));
    // Sending gives the worker a descriptor of its own, and this one stays open so the thread can
    // watch for the end of the link.
    if (auto handed = hand_over_link(admit.worker_channel->get(), link.get()); !handed) {
        log::warn(k_log, "pool lending refused a link (nothing was sent to the worker): {}", handed.error());
        return;
    }
    // Staying here keeps the link's map entry, so it goes on counting towards the limit and a stop
    // can still reach it.
    wait_for_link_end(link.get());
}

// Must run under the links lock, together with the insert that follows it, or two checks could
// take the same last place. A peer with 4 pending links is refused even if no other link is
// pending; with 3 it gets in while fewer than 16 are pending in total.
bool admitted(const std::map<std::uint64_t, ProxyLink>& links, const net::IpAddress& peer) {
    if (links.size() >= k_max_links) return false;
    std::size_t pending = 0, from_peer = 0;
    for (const auto& [id, link] : links) {
        if (link.connected->load()) continue;
        ++pending;
        if (link.peer == peer) ++from_peer;
    }
    return pending < k_max_pending && from_peer < k_max_pending_per_peer;
}

void accept_loop(UniqueFd listener, const std::shared_ptr<PoolProxyShared>& shared, const AdmitHandler& handler) {
    while (!shared->stop.load()) {
        sockaddr_storage peer_storage{};
        socklen_t peer_len = sizeof peer_storage;
        UniqueFd socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer_storage), &peer_len, SOCK_CLOEXEC));
        // Covers both an empty queue and a real accept error; the pause keeps either from spinning
        // the loop.
        if (!socket) {
            std::this_thread::sleep_for(k_accept_pause);
            continue;
        }
        auto peer = from_sockaddr(peer_storage);
        if (!peer) continue;
        // The map needs its own descriptor because the link's thread closes the other one: a bare
        // number could by then belong to another file when a stop shuts it.
        UniqueFd dup = duplicate(socket.get());
        if (!dup) continue;
        const std::uint64_t id = shared->next_link.fetch_add(1);
        auto connected = std::make_shared<std::atomic<bool>>(false);
        {
            auto links = shared->links.lock("pool proxy links");
            if (!links) continue;
            // stop_pool_proxy sets the flag before it takes the links under
            // this lock: a link let in after that would never be shut.
            if (shared->stop.load() || !admitted(**links, peer->ip)) continue;
            (*links)->emplace(id, ProxyLink{connected, std::move(dup), peer->ip});
        }
        try {
            // The thread is detached, so it holds copies of the shared state and the handler and
            // may outlive the PoolProxy. The shared_ptr around the socket lets the closure, whose
            // captures are const, still move it out.
            spawn_named("pool-proxy-conn", [shared, handler, id, connected, link = std::make_shared<UniqueFd>(std::move(socket))] {
                admit_proxy_connection(handler, std::move(*link), *connected);
                if (auto links = shared->links.lock("pool proxy links")) (*links)->erase(id);
            }).detach();
        } catch (const std::system_error&) {
            // No thread will ever remove this entry, so it goes here; otherwise it would use up a
            // place in the limits.
            if (auto links = shared->links.lock("pool proxy links")) (*links)->erase(id);
        }
    }
}

}  // namespace

// The limit covers the whole token, not each read: with 5000 ms allowed and 3000 ms used, the next
// recv may wait 2000 ms at most. Sending a byte at a time therefore gains a peer nothing.
bool link_shows_token(int link, const PoolToken& token, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    PoolToken got{};
    std::size_t filled = 0;
    while (filled < got.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!set_read_timeout(link, left)) return false;
        // Asks only for the missing token bytes, so whatever the client sends after them stays in
        // the socket for the worker.
        const ssize_t n = ::recv(link, got.data() + filled, got.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // closed, an error, or the time-out
        filled += static_cast<std::size_t>(n);
    }
    return tokens_equal(got, token);
}

PoolProxy::~PoolProxy() { close(); }

// Joins the accept thread before shutting the links, so none can be added afterwards. A later
// call, such as the destructor's, finds nothing to join and an empty map.
void PoolProxy::close() {
    shared_->stop.store(true);
    if (accept_.joinable()) accept_.join();
    stop_pool_proxy(*shared_);
}

Result<std::unique_ptr<PoolProxy>> start_lending_proxy(const SocketAddress& listen, AdmitHandler handler) {
    const std::string where = "cannot listen on " + to_text(listen) + ": ";
    sockaddr_storage storage;
    const socklen_t len = to_sockaddr(listen, storage);
    UniqueFd listener(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return fail(where + errno_message());
    const int one = 1;
    (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 listener from also taking IPv4 connections on the same port.
    if (storage.ss_family == AF_INET6) (void)::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(listener.get(), 128) != 0)
        return fail(where + errno_message());
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    // With port 0 the kernel picks the port, so the address reported to the caller is read back
    // from the socket.
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
        return fail(where + errno_message());
    auto local = from_sockaddr(bound);
    if (!local) return fail(where + "unknown address family");

    auto shared = std::make_shared<PoolProxyShared>();
    if (auto list = running_pool_proxies().lock("running pool proxies")) {
        // Ended proxies are dropped at each start, so the list does not grow with every restart.
        std::erase_if(**list, [](const auto& weak) { return weak.expired(); });
        (*list)->push_back(shared);
    }
    try {
        std::thread accept = spawn_named("pool-proxy", [listener = std::make_shared<UniqueFd>(std::move(listener)),
                                                        shared, handler = std::move(handler)] {
            accept_loop(std::move(*listener), shared, handler);
        });
        return std::make_unique<PoolProxy>(*local, shared, std::move(accept));
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the proxy thread: ") + e.what());
    }
}

void stop_pool_proxy(PoolProxyShared& proxy) {
    proxy.stop.store(true);
    std::map<std::uint64_t, ProxyLink> links;
    {
        auto guard = proxy.links.lock_anyway();
        // The swap keeps the lock short and leaves link threads an empty map, where their own
        // erase does nothing. The duplicates close when the local map goes out of scope.
        links.swap(*guard);
    }
    for (auto& [id, link] : links) shut(link.socket.get());
}

void close_pool_proxy(PoolProxy& proxy) { proxy.close(); }

// Ends the links of every listed proxy without joining the accept threads, which see the flag on
// their next round. A proxy already destroyed no longer locks and is skipped.
void stop_all_pool_proxies() {
    std::vector<std::weak_ptr<PoolProxyShared>> all;
    {
        auto guard = running_pool_proxies().lock_anyway();
        all.swap(*guard);
    }
    for (auto& weak : all)
        if (auto proxy = weak.lock()) stop_pool_proxy(*proxy);
}

}  // namespace quill::local_ai::pool

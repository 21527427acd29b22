// The pool proxy: a small TCP relay with its own accept thread "pool-proxy"
// and one thread "pool-proxy-conn" per admitted link (a piped link adds an
// unnamed thread for its second direction).
//
// Lending side (admit): listens on the address the user chose, admits a link
// once its first 32 bytes equal the pool token (read within the deadline),
// then pipes it to the RPC worker's loopback port, provided the listener
// there belongs to our own user (else the link is closed and the log says
// why; the listener gets nothing). Coordinator side
// (forward): listens on 127.0.0.1, admits only local peers of our own user,
// dials the lent computer's proxy, writes the token first, then pipes.
//
// Admission: at most 64 links per proxy; a proxy that requires the token
// also holds at most 16 links that have not shown it yet, 4 of them from one
// peer address. A refused connection is closed at once, nothing written.
//
// The link is the token in clear followed by ggml RPC in clear: whoever
// watches the network can read and replay the token.
//
// Thread-safe. Dropping a PoolProxy closes it (close_pool_proxy).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <variant>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "local_ai/pool/pool_address.hpp"

namespace quill::local_ai::pool {

struct ProxyLink {
    std::shared_ptr<std::atomic<bool>> connected;  // may carry traffic
    UniqueFd socket;                               // a duplicate, to shut the link from outside
    net::IpAddress peer;
};

struct PoolProxyShared {
    std::atomic<std::uint64_t> next_link{0};
    PoisonMutex<std::map<std::uint64_t, ProxyLink>> links;
    std::atomic<bool> stop{false};
};

struct AdmitHandler {
    PoolToken token;
    SocketAddress worker;
    std::chrono::milliseconds deadline{3000};
};
struct ForwardHandler {
    SocketAddress remote;
    PoolToken token;
};
using LinkHandler = std::variant<AdmitHandler, ForwardHandler>;

class PoolProxy {
public:
    PoolProxy(SocketAddress local, std::shared_ptr<PoolProxyShared> shared, std::thread accept)
        : local_(local), shared_(std::move(shared)), accept_(std::move(accept)) {}
    ~PoolProxy();
    PoolProxy(const PoolProxy&) = delete;
    PoolProxy& operator=(const PoolProxy&) = delete;

    // The address the listener really has (the system's port for port 0).
    const SocketAddress& local_address() const { return local_; }
    const std::shared_ptr<PoolProxyShared>& shared() const { return shared_; }
    // Sets the stop flag, waits for the accept thread, shuts every link.
    void close();

private:
    SocketAddress local_;
    std::shared_ptr<PoolProxyShared> shared_;
    std::thread accept_;
};

// Errors: "cannot listen on <address>: <why>", "cannot start the proxy
// thread: <why>".
Result<std::unique_ptr<PoolProxy>> start_pool_proxy(const SocketAddress& listen, LinkHandler handler,
                                                    bool require_token);
Result<std::unique_ptr<PoolProxy>> start_lending_proxy(const SocketAddress& bind, const SocketAddress& worker,
                                                       const PoolToken& token, std::chrono::milliseconds deadline);
// On 127.0.0.1 and a port of the system's choice.
Result<std::unique_ptr<PoolProxy>> start_worker_forwarder(const SocketAddress& remote, const PoolToken& token);

// Sets the stop flag and shuts every link down; does not wait.
void stop_pool_proxy(PoolProxyShared& proxy);
void close_pool_proxy(PoolProxy& proxy);
// The exit sequence's step: stop_pool_proxy on every proxy this process
// started that still exists; the list is left empty.
void stop_all_pool_proxies();

// The lending side's first read of a link (a blocking socket): true when
// its first 32 bytes, arriving within `limit`, are `token`. Reads no more
// than those 32 bytes.
bool link_shows_token(int link, const PoolToken& token, std::chrono::milliseconds limit);

// Copies both ways between two connected sockets until either side ends,
// then shuts both down and closes them.
void pump_connection(UniqueFd a, UniqueFd b);

}  // namespace quill::local_ai::pool

// The lending proxy: it listens on the address the user chose, with its own
// accept thread "pool-proxy" and one thread "pool-proxy-conn" per link it
// admits. A link is admitted once its first 32 bytes equal the pool token
// (read within the deadline); its socket is then handed to the RPC worker
// child over their private channel (link_handoff.hpp), and the worker
// serves the peer on it directly. Until the link ends the proxy keeps a
// copy of its socket, to end it when lending stops. A link that cannot be
// handed over (the worker is gone) is closed and the log says why; nothing
// is written to it.
//
// Admission: at most 64 links; at most 16 links that have not shown the
// token yet, 4 of them from one peer address. A refused connection is
// closed at once, nothing written.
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
    // The proxy's end of the channel to the worker; shared by the accept
    // thread and the links' threads.
    std::shared_ptr<const UniqueFd> worker_channel;
    std::chrono::milliseconds deadline{3000};
};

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
Result<std::unique_ptr<PoolProxy>> start_lending_proxy(const SocketAddress& bind, AdmitHandler handler);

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

}  // namespace quill::local_ai::pool

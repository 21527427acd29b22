// The HTTP/1.1 server under the local servers: a listener on 127.0.0.1 at a
// port the system chooses, a fixed route table, a request body limit that
// is answered 413 before any handler runs, and a graceful end.
//
// The network library stays inside http_server.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "local_server/http.hpp"
#include "local_server/shutdown.hpp"

namespace quill::local_server {

// 72 MiB: the largest request body the local servers take.
inline constexpr std::uint64_t k_body_limit = 75'497'472;

struct ServeOptions {
    std::vector<Route> routes;
    std::uint64_t body_limit = k_body_limit;
    std::string log_target;  // "quill_mark_lib::mcp"
    std::string log_prefix;  // "[mcp]"
};

// A bound, listening TCP socket on the loopback address (close-on-exec, so
// child processes never inherit it). Closed when destroyed or when its
// server ends.
class Listener {
public:
    // Fails with "could not bind loopback listener: " and the system's text.
    static Result<std::unique_ptr<Listener>> bind_loopback();
    ~Listener();

    // The port the system chose; fails with "no local address: " and the
    // system's text.
    Result<std::uint16_t> local_port() const;

    struct Impl;

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend void serve(std::unique_ptr<Listener>, ServeOptions, ShutdownReceiver);
};

// Serves the listener's connections on the global runtime until `shutdown`
// fires; returns at once. Then it stops accepting (new connections are
// refused), closes connections that wait between requests, and lets requests
// in progress (and open event streams) finish. A path that is not routed is
// answered 404, a method its route does not serve 405, a body over the limit
// 413, all with empty bodies. When accepting fails for good it logs a warning
// "<prefix> listener stopped: <error>" and accepts no more; an orderly end
// logs nothing.
void serve(std::unique_ptr<Listener> listener, ServeOptions options, ShutdownReceiver shutdown);

}  // namespace quill::local_server

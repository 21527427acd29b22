// The HTTP/1.1 server under the local servers: a listener on 127.0.0.1 at a
// port the system chooses, a fixed route table, a request body limit that
// is answered 413 before any handler runs, an access check on the head of
// each request, a cap on connections, time limits on slow clients, and a
// graceful end.
//
// The network library stays inside http_server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "local_server/http.hpp"
#include "local_server/shutdown.hpp"

namespace quill::local_server {

// 72 MiB: the largest request body the local servers take.
inline constexpr std::uint64_t k_body_limit = 75'497'472;

// How many clients a server serves at once and how long a request may take
// to arrive. Fixed for the life of a server.
struct ConnectionLimits {
    // Connections served at once; further ones wait in the system's queue
    // until one of these ends.
    std::size_t max_connections = 64;
    // For the head of a request, then for its body, and for each write of
    // an answer or of a stream's piece (positive).
    std::chrono::milliseconds read_timeout{30'000};
};

// Decides from the head of a request (`body` still empty, the body not yet
// read) whether the caller may go on: none lets it, else the answer.
// Called on the connection's thread; must not block.
using Admission = std::function<std::optional<Response>(const Request& head)>;

struct ServeOptions {
    std::vector<Route> routes;
    std::uint64_t body_limit = k_body_limit;
    ConnectionLimits limits;
    Admission admit;         // empty: every caller goes on
    std::string log_target;  // "quill_mark_lib::<server>"
    std::string log_prefix;  // "[<server>]"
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
// in progress (and open event streams) finish.
//
// Each request is decided from its head first, in this order: a declared
// body over the limit is answered 413, a path that is not routed 404, a
// method its route does not serve 405 (all with empty bodies), then the
// admission may refuse it. Only then is the body read (413 when it grows
// over the limit as it comes) and the handler called. A refused request's
// body is never read: the answer closes the connection. A head or a body
// that takes longer than the read timeout is answered 408 and the connection
// closed; a connection idle that long between requests is closed, and so is
// one whose client does not take an answer (or a stream's piece) within
// that time. At the connection cap no more are accepted until one ends.
//
// When accepting fails for good it logs a warning "<prefix> listener
// stopped: <error>" and accepts no more; an orderly end logs nothing.
void serve(std::unique_ptr<Listener> listener, ServeOptions options, ShutdownReceiver shutdown);

}  // namespace quill::local_server

// The home server's listener: a TCP socket bound on 0.0.0.0 and its accept
// loop under the admission limits. The network library stays in the .cpp
// files.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.hpp"
#include "local_server/shutdown.hpp"
#include "server_run.hpp"

namespace quill::home_server {

class HomeListener {
public:
    // Fails with "Port <port> is already in use by another program." or
    // "Could not open port <port>: <error>".
    static Result<std::unique_ptr<HomeListener>> bind_any(std::uint16_t port);
    ~HomeListener();
    std::uint16_t port() const { return port_; }  // the port actually bound

    struct Impl;

private:
    HomeListener(std::unique_ptr<Impl> impl, std::uint16_t port);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_;
    friend void serve_home(std::unique_ptr<HomeListener>, std::shared_ptr<ServerRun>, local_server::ShutdownReceiver);
};

// Accepts on the runtime until `shutdown` fires: each connection takes an
// unadmitted place (refused ones are closed without a byte), has the
// admission deadline to become a device, and is served by
// serve_device_connection. Returns at once. The firing of `shutdown` returns
// once the listener is closed and every connection of the run has ended.
void serve_home(std::unique_ptr<HomeListener> listener, std::shared_ptr<ServerRun> run,
                local_server::ShutdownReceiver shutdown);

}  // namespace quill::home_server

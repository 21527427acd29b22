// One accepted connection of the home server: its one HTTP request (the
// WebSocket upgrade on "/"), then, as a device, its receive and send loops.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "home_server/limits.hpp"
#include "server_run.hpp"

namespace quill::home_server {

// Serves the connection on its socket's executor (a strand of its own).
void serve_device_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<AdmissionRecord> record,
                             std::shared_ptr<ServerRun> run);

}  // namespace quill::home_server

// Starting, stopping and reading the home server, and keeping the computer
// awake while it serves devices.
//
// The server listens on 0.0.0.0 (every IPv4 interface, plain ws://) at the
// given port (47470 by default) with one route: GET "/" as a WebSocket
// upgrade whose query carries a device proof or "hello=1" (see
// doc/home-protocol.md). Every answer other than 101 carries
// "Connection: close" and ends its connection: 401 without a valid proof or
// hello query, 503 when the admitted pool is full.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "home_server/home_server_state.hpp"

namespace quill::home_server {

inline constexpr std::uint16_t k_home_default_port = 47470;

struct HomeServerInfo {
    bool available = true;
    bool running = false;
    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
    std::vector<std::string> addresses;  // at most one: this computer's LAN IPv4 address
    std::uint64_t clients = 0;
    std::uint64_t rooms = 0;
    bool keep_awake = false;
    std::optional<std::string> keep_awake_error;

    static constexpr std::string_view json_name = "HomeServerInfo";
    static constexpr auto json_fields = std::make_tuple(
        json::field("available", &HomeServerInfo::available), json::field("running", &HomeServerInfo::running),
        json::field("port", &HomeServerInfo::port), json::field("token", &HomeServerInfo::token),
        json::field("addresses", &HomeServerInfo::addresses), json::field("clients", &HomeServerInfo::clients),
        json::field("rooms", &HomeServerInfo::rooms), json::field("keepAwake", &HomeServerInfo::keep_awake),
        json::field("keepAwakeError", &HomeServerInfo::keep_awake_error));
};

// Starts the server unless it runs (then replies the running one). Fails
// with "Port <port> is already in use by another program." or "Could not
// open port <port>: <error>". Port 0 lets the system choose; the info and
// the log then name the port actually bound.
Result<HomeServerInfo> start_home_server(HomeServerState& state, std::optional<std::uint16_t> port);

// Stops the server (every device gets a close frame) and keep-awake. Never
// fails. When it returns the hub is empty and closed, the listener is
// closed, and every connection of the run has ended: devices that finish
// their close handshake within a second end by it, the others are cut.
HomeServerInfo stop_home_server(HomeServerState& state);

HomeServerInfo read_home_server_info(HomeServerState& state);

// Starts or stops the keep-awake child; failures land in keepAwakeError. The
// start waits 250 ms to see the inhibitor settle: call it off the main
// thread.
HomeServerInfo set_home_keep_awake(HomeServerState& state, bool on);

// This computer's IPv4 address on the local network: the local address of a
// UDP socket connected (nothing is sent) towards 192.0.2.1:9; none without a
// route, or for 0.0.0.0 and 127.0.0.0/8.
std::optional<std::string> lan_ipv4_address();

// How an upgrade request on "/" is taken, from its raw query (none without
// "?"): 0 for a device (hello or full; a full one gets the token), else the
// refusal status (401). Checks and records the proof under the server lock.
// With `run`, only that run's record counts: a connection of a stopped run
// is refused even when a later run already stands.
struct UpgradeDecision {
    unsigned status = 0;
    bool hello = false;
    std::optional<std::string> token;
};
UpgradeDecision decide_device_upgrade(HomeServerState& state, std::optional<std::string_view> query,
                                      std::uint64_t now_ms, std::optional<std::uint64_t> run = std::nullopt);

}  // namespace quill::home_server

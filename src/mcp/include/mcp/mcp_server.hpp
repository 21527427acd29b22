// The MCP server: JSON-RPC over HTTP on the path "/" of a loopback port.
// Every message goes to the page as "mcp://request" and the page's answer
// (the `mcp_respond` command) is the reply; the server itself checks
// callers, opens a session on "initialize" (header `mcp-session-id`),
// counts tool calls, keeps event streams open with a comment every 15
// seconds, and publishes the port and token in mcp.json.
//
//   POST /    200 with the page's JSON, 202 when it answered nothing, 400 for
//             a body that is not UTF-8, 404 for an unknown session, 503 when
//             the page could not be reached or the server stopped, 504 when
//             the page took too long
//   GET /     an event stream for a session (Accept must name
//             text/event-stream, else 405; 400 without a session, 404 for an
//             unknown one)
//   DELETE /  ends a session (200; 400 without a session header, 404 unknown)
// Every refusal has an empty body: 401 without the run's bearer token, 403
// for a web page's origin or a Host other than the server's own loopback
// address (both decided before the body is read), 408 for a request too
// slow to arrive, 413 for a body over 72 MiB.
//
// Thread-safe. The application handle and the state must outlive the server
// (both live until the process exits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "local_server/http.hpp"
#include "mcp/mcp_state.hpp"
#include "shell/app_handle.hpp"

namespace quill::mcp {

struct McpServerInfo {
    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
    bool available = true;

    static constexpr std::string_view json_name = "McpServerInfo";
    static constexpr auto json_fields =
        std::make_tuple(json::field("port", &McpServerInfo::port), json::field("token", &McpServerInfo::token),
                        json::field("available", &McpServerInfo::available));
};

// Port, then token, as stored.
McpServerInfo read_mcp_info(McpState& state);

// Starts the server of the app's McpState (see local_server/frame.hpp);
// fails with "could not bind loopback listener: ..." or "no local address:
// ...". A running server replies its info and rewrites nothing.
Result<McpServerInfo> start_mcp_server(shell::AppHandle& app);

// Stops it (also when it is not running): waiting requests get 503, streams
// end within one keep-alive period, mcp.json is deleted, and "mcp://sessions"
// is broadcast. Never fails.
void stop_mcp_server(shell::AppHandle& app);

// The access check: none to let the request through, else 403 or 401.
std::optional<unsigned> check_mcp_caller(const shell::AppHandle& app, McpState& state,
                                         const local_server::Request& request);

// The route table of the server task for the run `run` (the generation its
// start raised). The handlers rely on the server's admission, which checked
// each caller from the head of its request; they refuse with 401 once that
// run has ended. Exposed for tests of the handlers.
std::vector<local_server::Route> mcp_routes(shell::AppHandle& app, McpState& state, std::uint64_t run);

}  // namespace quill::mcp

// The plugin bridge: an HTTP server on a loopback port through which
// plugins in other applications talk to the document open in the page.
//
//   POST /v1/rpc     one JSON request; "hello" opens a session (answer
//                    header `x-quillmark-session`), every other request
//                    names its session in that header and is handed to the
//                    page as "plugins://request"; the page's answer is the
//                    reply. The "asset.put.*" requests of a chunked upload
//                    are answered by the bridge itself (plugin_bridge/chunks.hpp).
//   GET /v1/events   long poll for the session's queued events:
//                    {"ok":true,"events":[...]}, waiting "wait=" ms (at most
//                    30,000; 20,000 when not given)
// Refusals are {"error":{"code":...,"message":...},"ok":false}.
//
// Thread-safe. The application handle and the state must outlive the server
// (both live until the process exits).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_server/http.hpp"
#include "plugin_bridge/bridge_sessions.hpp"
#include "plugin_bridge/plugin_bridge_state.hpp"
#include "shell/app_handle.hpp"

namespace quill::plugin_bridge {

// Starts the bridge of the app's PluginBridgeState; fails with the bind
// messages of the frame. A running bridge replies its info unchanged.
Result<PluginBridgeInfo> start_plugin_bridge(shell::AppHandle& app);

// Stops it (also when not running): each session's poll is woken once, the
// sessions go, waiting requests get 503 "Quillmark reloaded". Never fails.
void stop_plugin_bridge(shell::AppHandle& app);

// The page's answer to request `id`. A body over 75,497,472 bytes is replaced
// by the too_large error text (which the plugin receives with status 200).
void answer_bridge_request(PluginBridgeState& state, std::string_view id, std::string body);

// The bridge's error body, keys in byte order.
std::string bridge_error_body(std::string_view code, std::string_view message);

// The long-poll wait of a query: the first "wait=" item, an unsigned decimal
// capped at 30,000 ms; 20,000 ms when absent or not such a number.
std::chrono::milliseconds parse_wait_param(std::string_view query);

// The top-level `type` of a JSON text when it is a string; empty when the
// text is not JSON or has none. Reads without building the document, and
// checks the whole text.
std::string read_request_type(std::string_view text);

// The route table of the server task for the run `run` (the generation its
// start raised). The handlers rely on the server's admission, which checked
// each caller from the head of its request; they refuse with the 401 error
// once that run has ended.
std::vector<local_server::Route> bridge_routes(shell::AppHandle& app, PluginBridgeState& state, std::uint64_t run);

}  // namespace quill::plugin_bridge

// The `quillstream` scheme handler: the page answers its own media requests.
//
// A request becomes the event "quillstream-range" {id, token, range} to the
// requesting web view only, and waits, parked in StreamState, for the page's
// `stream_reply`:
//   OPTIONS                                  -> 204 at once, takes no id
//   path not "/"* + 1..128 ASCII letters/digits -> 404 at once, takes no id
//   event not taken by the page              -> 503 (at once: the page is
//                                               gone, navigating, of another
//                                               origin or not listening)
//   no answer before the state's timeout     -> 504
// Every other method is treated like GET; the method and body are not sent on.
//
// Called on the main thread; never blocks. The state must outlive the
// event sink's delivery reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "stream_protocol/stream_request.hpp"
#include "stream_protocol/stream_state.hpp"

namespace quill::stream_protocol {

inline constexpr std::string_view k_range_event = "quillstream-range";

// The request URI's path without query or fragment ("/abc" of
// "quillstream://localhost/abc?x=1").
std::string_view uri_path(std::string_view uri);

// The token of a path: every leading "/" removed, the rest 1 to 128 ASCII
// letters and digits; none otherwise.
std::optional<std::string> stream_token(std::string_view path);

// Uses app.state<StreamState>() and app.events().
void handle_stream_request(shell::AppHandle& app, StreamRequest request, StreamResponderPtr responder);

// The same over an explicit state and event sink.
void handle_stream_request(StreamState& state, shell::Events& events, StreamRequest request,
                           StreamResponderPtr responder);

}  // namespace quill::stream_protocol

// The `quillstream` scheme as the shell registers it: the web view's scheme
// request and one-shot responder adapted to the streaming module's seam
// (StreamRequest, StreamResponder). The response's headers go out in the
// order the module gives them.
//
// Test builds only (QUILLMARK_AUTOMATION): QUILLMARK_STREAM_TIMEOUT_MS sets
// how long a request waits for the page, and fail_next_stream_events(n)
// makes the next n "quillstream-range" events count as undelivered (the
// request is then answered 503), so end-to-end tests can reach those
// answers from the page.
#pragma once

#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/scheme.hpp"
#include "stream_protocol/stream_state.hpp"

namespace quill::stream_protocol {

inline constexpr std::string_view k_stream_scheme = "quillstream";

// The state's options: the application's own page origin, 120 s to wait.
StreamOptions stream_options();

// The scheme handler (main thread).
void serve_stream_scheme(shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponderPtr responder);

#ifdef QUILLMARK_AUTOMATION
void fail_next_stream_events(unsigned count);
#endif

}  // namespace quill::stream_protocol

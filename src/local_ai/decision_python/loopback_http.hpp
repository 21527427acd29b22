// Private to the Python server: a small HTTP client for 127.0.0.1 that
// never goes through a proxy (system proxy settings are ignored).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quill::local_ai::decision_python {

struct LoopbackReply {
    long status = 0;
    std::string body;
};

struct LoopbackFailure {
    bool got_status = false;  // the status line had arrived (the body failed)
    bool refused = false;     // the listener is another user's: nothing was sent
    std::string message;      // the client's error text, or why the listener was refused
};

// GET (body empty) or POST (Content-Type application/json) to
// http://127.0.0.1:<port><path> with "Authorization: Bearer <key>", the
// whole exchange within `limit`. Nothing is sent unless the listener that
// took the connection belongs to our own user (net/socket_owner.hpp);
// otherwise the failure is `refused`, its message saying whose it is.
std::expected<LoopbackReply, LoopbackFailure> loopback_request(std::uint16_t port, std::string_view path,
                                                               std::string_view bearer, const std::string* json_body,
                                                               std::chrono::milliseconds limit);

// The standard reason phrase of an HTTP status ("Unprocessable Entity" for
// 422); empty for a code without one.
std::string_view http_reason_phrase(long status);

}  // namespace quill::local_ai::decision_python

// The baseline of the MCP benchmark: a bare Beast HTTP server on the same
// runtime that answers every request with a fixed JSON text, with none of
// the frame's checks, sessions or page round trip.
#pragma once

#include <cstdint>
#include <string>

namespace quill::bench {

// Starts it on 127.0.0.1 at a system-chosen port; returns the port.
std::uint16_t start_bare_beast(std::string body);

}  // namespace quill::bench

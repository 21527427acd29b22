// Wall-clock time in milliseconds since the Unix epoch; 0 when the clock
// reads earlier than the epoch. Never fails. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace quill {

std::uint64_t now_ms();

// The same rule for a given clock reading (the seam for tests).
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

}  // namespace quill

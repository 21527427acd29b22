// Durations a test build may shorten through the environment (its
// QUILLMARK_*_MS hooks). Thread-safe as long as nothing sets the
// environment meanwhile.
#pragma once

#include <chrono>
#include <optional>

namespace quill {

// The whole of the variable `name` as a decimal count of milliseconds; none
// when it is unset, empty, signed, not all digits or too large.
std::optional<std::chrono::milliseconds> milliseconds_from_env(const char* name);

}  // namespace quill

// Failures as values: every operation that can fail returns Result<T>, whose
// error is the system's own human-readable message.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quill {

template <class T>
using Result = std::expected<T, std::string>;

// Result of an operation that yields nothing on success.
using Status = Result<void>;

// The error side of a Result: `return fail("that folder is missing");`.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace quill

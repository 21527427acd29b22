// What a file or system operation gives: its value, or the system's error
// code (IoResult<> when there is no value); and that error as text.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

namespace quill {

template <class T = void>
using IoResult = std::expected<T, std::error_code>;

// The errno value `error` as an error code (system category; compare with
// std::errc).
inline std::error_code errno_code(int error = errno) { return {error, std::system_category()}; }

// "<message> (os error <n>)", the way the system's errors read to a user.
std::string io_error_text(const std::error_code& ec);

// io_error_text of the errno value `error`.
inline std::string errno_text(int error = errno) { return io_error_text(errno_code(error)); }

// The system's message alone for the errno value `error` (what strerror
// says, but thread-safe).
inline std::string errno_message(int error = errno) { return errno_code(error).message(); }

}  // namespace quill

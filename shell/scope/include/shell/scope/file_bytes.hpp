// Reads a whole file. The error is the system's (compare with std::errc;
// std::errc::no_such_file_or_directory for a missing file).
//
// Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/io_result.hpp"

namespace shell::scope {

quill::IoResult<std::string> read_file_bytes(const std::filesystem::path& path);

// Reads a regular file of at most `max_bytes` bytes. It is opened without
// waiting (a fifo with no writer or a device answers at once) and its type
// and size are checked on the open descriptor, so what is read is what was
// checked. Anything but a regular file fails with
// std::errc::invalid_argument, a larger file (or one that grows past the
// cap while it is read) with std::errc::file_too_large.
quill::IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace shell::scope

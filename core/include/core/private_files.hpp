// A folder only the user can enter and a new file only the user can read.
//
// create_private_dir makes exactly one folder with mode 0700 (under the
// process's file-creation mask): no parents, and anything already at the path
// is an error. write_private_file creates a new file with mode 0600 and never
// overwrites; after a failed write the partial file stays. Both report the
// operating system's error unchanged (compare with std::errc).
//
// Thread-safe; exclusive creation lets exactly one of two racing callers win.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "core/io_result.hpp"

namespace quill {

IoResult<> create_private_dir(const std::filesystem::path& path);
IoResult<> write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes);
IoResult<> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Writes a file whole or not at all: a temporary beside the target (mode
// `mode`, created exclusively), fsync, rename over the target, fsync of the
// folder. A failure removes the temporary and leaves the target as it was.
IoResult<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Writes all of `data` to an open descriptor, retrying short and interrupted
// writes; the system's error otherwise.
IoResult<> write_all(int fd, const char* data, std::size_t size);

}  // namespace quill

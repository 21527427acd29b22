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

}  // namespace shell::scope

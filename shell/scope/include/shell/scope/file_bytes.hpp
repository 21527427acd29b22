// Reads a whole file. The error is the system's (compare with std::errc;
// std::errc::no_such_file_or_directory for a missing file).
//
// Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace shell::scope {

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

}  // namespace shell::scope

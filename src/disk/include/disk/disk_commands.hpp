// Free space on the user's volumes.
#pragma once

#include <cstdint>
#include <filesystem>

#include "commands/command.hpp"

namespace quill::disk {

// The bytes an unprivileged user may still write on the volume that holds
// `path`, measured at its nearest existing ancestor folder (a file, or a
// folder not yet made, is measured at its parent). Fails with "no such
// folder" when no part of the path exists, or with the system's error text
// of the volume query; a product beyond 64 bits is the largest value.
Result<std::uint64_t> free_bytes_at(const std::filesystem::path& path);

}  // namespace quill::disk

namespace quill::commands {

// `path`: text -> integer.
CommandResult disk_free_bytes(CommandCall& call);

}  // namespace quill::commands

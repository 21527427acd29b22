// A reply's bytes left in an open file and read when they are sent, so a
// large reply is never held whole: [0, size) of the file. Copies share the
// descriptor, which closes with the last of them; a file unlinked after the
// open stays readable.
//
// Reads use pread: thread-safe, and copies may read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quill {

inline constexpr std::string_view k_not_regular_file = "not a regular file";

struct FileBytes {
    std::shared_ptr<const UniqueFd> fd;
    std::uint64_t size = 0;
};

// The regular file at `path`, opened read-only, with its size at the open.
// Never waits on a pipe or a device planted at the path: anything but a
// regular file is "not a regular file". Other failures: "<system's error>".
Result<FileBytes> open_file_bytes(const std::filesystem::path& path);

// Bytes [offset, offset + size) of the file. A range past `file.size` is
// "outside the file's bytes"; a file that has shrunk since the open is "the
// file ended early"; a read error is the system's text.
Result<Bytes> read_file_bytes(const FileBytes& file, std::uint64_t offset, std::size_t size);

}  // namespace quill

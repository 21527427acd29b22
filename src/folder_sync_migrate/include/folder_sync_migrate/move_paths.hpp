// Path and file helpers shared by the Folder Sync copy, commit, rollback and
// listing.
//
// Thread-safe (no shared state).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/io_result.hpp"
#include "core/result.hpp"
#include "core/sha256.hpp"
#include "folder_sync_migrate/move_records.hpp"

namespace quill::folder_sync_migrate {

// The relative-path rule for item paths, destinations, created folders and
// folders to prune. Trailing "/" are dropped, repeated "/" count as one and
// inner "." segments are dropped; the result is the plain segments joined
// with "/". Fails with "empty path" when nothing is left, and with
// "unsafe path: <text as given>" for an absolute path, a leading "."
// segment, any ".." segment, or a NUL character.
Result<std::string> safe_relative_path(std::string_view text);

// A project id: 1 to 128 ASCII letters, digits, "-" or "_".
bool valid_project_id(std::string_view id);

// The plain name segments of `path` (root, "." and ".." left out), each as
// text (invalid UTF-8 replaced by U+FFFD), joined with "/".
std::string slash_path(const std::filesystem::path& path);

// The parent of a slash-form relative path ("" at the top) and its last
// segment.
std::string_view parent_of(std::string_view rel);
std::string_view leaf_of(std::string_view rel);
std::string join_rel(std::string_view parent, std::string_view name);

// The hidden name a copy is written under before it is moved into place:
// "." + name + ".quillmark-migrate" ("file" stands for an empty name).
std::string move_temp_name(std::string_view name);
// The copy temporary beside a destination path.
std::filesystem::path move_temp_path(const std::filesystem::path& dest);

// The modification time of `st` since 1970, or none when it lies before.
std::optional<MTime> modified_time_of(const struct stat& st);

// Whole-file SHA-256.
struct FileHash {
    std::uint64_t bytes = 0;  // bytes actually read
    std::string hex;          // 64 lower-case hexadecimal digits
    friend bool operator==(const FileHash&, const FileHash&) = default;
};

inline constexpr std::size_t k_block_size = 1 << 20;  // 1 MiB


// Reads the open file `fd` from its current offset to the end in blocks of
// `buffer.size()` bytes, hashing as it goes. Does not close `fd`.
IoResult<FileHash> hash_fd(int fd, std::span<std::byte> buffer);
// Opens `path` for reading and hashes it with one buffer of 1 MiB.
IoResult<FileHash> hash_file(const std::filesystem::path& path);

// "<message> (os error <n>)" after "<label>: ".
std::string labelled(std::string_view label, const std::error_code& ec);
std::string labelled_errno(std::string_view label, int error);

}  // namespace quill::folder_sync_migrate

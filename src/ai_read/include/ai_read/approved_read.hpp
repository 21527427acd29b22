// Reading the file the user approved, and only that file.
//
// The file is held as an O_PATH handle from the moment the dialog names it
// (opened without following any link), so a path component swapped in
// while the dialog is open or after it cannot redirect the read, and a fifo
// put in its place can neither be opened nor block.
//
// Thread-safe: each call works on its own handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quill::ai_read {

// The largest file the AI may read: 2 GiB.
inline constexpr std::uint64_t k_max_read_bytes = 2'147'483'648ull;

// "could not read the file: " and the system's error text.
std::string read_error(const std::error_code& ec);

// Opens `approved` (an absolute, canonical path) as an O_PATH handle
// without following links (openat2 with RESOLVE_NO_SYMLINKS, else a walk
// one component at a time with O_NOFOLLOW); a link anywhere gives ELOOP.
Result<UniqueFd> open_approved(const std::filesystem::path& approved);

// Where a handle's file is now, as the kernel names it; empty when unknown.
std::filesystem::path handle_path(int fd);

// Test seam: runs between the checks of the path and the handle's reopening.
using ReadHook = std::function<void()>;

// Checks that `path` still resolves to `approved` ("the file changed while
// it was being approved"), that it is a regular file ("that is not a file")
// and the very file `handle` holds (same device and inode, else "the file
// changed while it was being approved"), no larger than 2 GiB ("that file
// is too large"); then reads the handle's file to its end, never more than
// 2 GiB. Other failures: "could not read the file: <error>".
Result<Bytes> read_approved_file(const std::filesystem::path& path, const std::filesystem::path& approved,
                                 int handle, const ReadHook& before_open = {});

}  // namespace quill::ai_read

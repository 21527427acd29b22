// Reaching the files of a move without following links.
//
// The old and new folders are the anchors the user chose: links in their own
// paths are followed once, when they are opened. Everything below them is
// reached one segment at a time from the anchor's descriptor, never through a
// symbolic link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, else openat with O_NOFOLLOW segment by segment). A file
// behind a link is simply out of reach: ELOOP (or ENOTDIR) instead of a file
// outside the chosen folders.
//
// Operations that change the disk go through the fault seam (core/fs_seam.hpp).
//
// Thread-safe: each function works on descriptors owned by its caller.
// A BeneathDirs belongs to one thread.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/io_result.hpp"
#include "core/unique_fd.hpp"

namespace quill::folder_sync_migrate {

using Fd = UniqueFd;

// How folders below an anchor are resolved. `automatic` uses openat2 and
// falls back to the segment walk once the kernel turns it down.
enum class BeneathMode { automatic, openat2, walk };
void set_beneath_mode(BeneathMode mode);  // test seam
BeneathMode beneath_mode();

// Opens a chosen folder (links in `path` itself are followed).
IoResult<Fd> open_anchor(const std::filesystem::path& path);

// Opens the folder `rel` (slash form, plain segments; "" for `dir` itself)
// below `dir` without following any link.
IoResult<Fd> open_dir_beneath(int dir, std::string_view rel);

// The metadata of `name` in `dir`, the name itself when it is a link.
// ENOENT when nothing is there.
IoResult<struct stat> stat_entry(int dir, const std::string& name);

// True when something is at `name` in `dir` following a final link, so a
// dangling link counts as free.
bool exists_following(int dir, const std::string& name);

// Opens the regular file `name` in `dir` for reading; a link, a fifo or a
// device is refused (ELOOP, or EINVAL after the open when it is no regular
// file), and a fifo never blocks the open. `st`, when given, receives what
// the open file's fstat said.
IoResult<Fd> open_file_at(int dir, const std::string& name, struct stat* st = nullptr);

// Creates the folders of `rel` below `dir`, one segment at a time, never
// through a link (a link segment gives ELOOP, a file ENOTDIR); `what` names
// the operation for the fault seam. Returns the deepest folder.
IoResult<Fd> make_dirs_beneath(int dir, std::string_view rel, std::string_view what);

// Seam-guarded changes (0 on success, else the errno value).
int remove_at(int dir, const std::string& name, FsOp op, std::string_view what);  // AT_REMOVEDIR for remove_dir
// Moves `from` over `to` in `dir`. With `no_replace` an existing `to` gives
// EEXIST instead of being replaced.
int rename_at(int dir, const std::string& from, const std::string& to, bool no_replace, std::string_view what);

// Folders below one anchor by relative path, opened once and kept while they
// are used (a few at a time). Failures are not kept.
class BeneathDirs {
public:
    explicit BeneathDirs(int anchor) : anchor_(anchor) {}
    // The folder `rel` below the anchor; the descriptor stays valid until the
    // next call.
    IoResult<int> dir(std::string_view rel);
    // How many folders were opened so far: while it stays the same, a
    // descriptor dir() gave before still names the folder it named then.
    std::uint64_t opened() const { return opened_; }

private:
    static constexpr std::size_t k_capacity = 8;
    int anchor_;
    std::uint64_t opened_ = 0;
    std::vector<std::pair<std::string, Fd>> open_;  // most recently used last
};

}  // namespace quill::folder_sync_migrate

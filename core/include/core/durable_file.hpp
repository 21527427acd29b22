// A file written whole or not at all, and still there after a power cut.
//
// The bytes go into a hidden temporary beside the target, created
// exclusively ("." + name + "." + 16 hex digits + suffix), or into a
// temporary of a fixed name, created or emptied. commit() syncs and closes it, renames it to the target (or, with
// no_replace, gives it the target's name only while that name is free) and
// syncs the folder, so the new name survives a crash too. Until the rename
// succeeds the target is untouched; a temporary that was never placed is
// removed when its DurableFile goes.
//
// Every step asks the test seam first (core/fs_seam.hpp). Not
// thread-safe: one owner per file; different files may be written at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs_seam.hpp"
#include "core/unique_fd.hpp"

namespace quill {

// The step of a durable write that failed: the seam's open_folder, create,
// sync, place or sync_folder.
using DurableStep = FsOp;

struct DurableError {
    DurableStep step;
    std::error_code code;  // the system's error (compare with std::errc)
};

template <class T = void>
using DurableResult = std::expected<T, DurableError>;

struct DurableOptions {
    unsigned mode = 0644;
    // True: the file gets exactly `mode`; false: `mode` under the process's
    // file-creation mask, as for any new file.
    bool exact_mode = true;
    // Never over an existing file: placing fails with EEXIST (a file system
    // without RENAME_NOREPLACE gets the same through a hard link).
    bool no_replace = false;
    std::string_view temp_suffix = ".tmp";
    // A fixed name for the temporary in the target's folder instead of a
    // hidden one of its own (a crash leaves it for the next write to reuse).
    std::string_view temp_name = {};
    // A link at the temporary's fixed name is refused (ELOOP), never written
    // through. A hidden temporary is created exclusively, so never through
    // a link either way.
    bool no_follow = true;
};

class DurableFile {
public:
    // A temporary beside `target` (its folder is opened here).
    static DurableResult<DurableFile> create(const std::filesystem::path& target, const DurableOptions& options = {});
    // A temporary for `name` in the open folder `dir_fd`, which the caller
    // keeps open until the file is committed or dropped.
    static DurableResult<DurableFile> create_at(int dir_fd, std::string_view name, const DurableOptions& options = {});

    DurableFile(DurableFile&& other) noexcept;
    DurableFile& operator=(DurableFile&&) = delete;
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;
    ~DurableFile();

    // The temporary to write to, until commit.
    int fd() const { return fd_.get(); }

    // Syncs the temporary and places it at the target; then syncs the folder.
    DurableResult<> commit() { return commit_as(name_); }
    // The same under another name in the same folder. With no_replace, an
    // EEXIST at the place step keeps the synced temporary for another name.
    DurableResult<> commit_as(std::string_view name);

private:
    DurableFile(UniqueFd own_dir, int dir, std::string name, std::string temp, UniqueFd fd,
                const DurableOptions& options);
    DurableResult<> sync_temporary();

    UniqueFd own_dir_;  // the folder when create() opened it
    int dir_ = -1;
    std::string name_;
    std::string temp_;  // empty once placed
    UniqueFd fd_;
    unsigned mode_ = 0644;
    bool exact_mode_ = true;
    bool no_replace_ = false;
    bool synced_ = false;
};

}  // namespace quill

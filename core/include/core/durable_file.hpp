// A file written whole or not at all, and still there after a power cut.
//
// The bytes go into a hidden temporary beside the target, created
// exclusively ("." + name + "." + 16 hex digits + suffix), into one without
// any name (unnamed), or into a temporary of a fixed name, created or
// emptied (or taken as it stands, to resume). commit() syncs it, puts it at
// the target (renamed over it, or, with no_replace, given the target's name
// only while that name is free) and syncs the folder, so the new name
// survives a crash too. Until that step succeeds the target is untouched; a
// temporary that was never placed is removed when its DurableFile goes
// (unless it is resumed), and only while it is still the file this writer
// made.
//
// Every step asks the test seam first (core/fs_seam.hpp). Not thread-safe:
// one owner per file; different files may be written at once.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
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

// A file as the system knows it, whatever names it has.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The entry `name` in the open folder `dir_fd` itself (a link is not
// followed); none when nothing is there or it cannot be looked at.
std::optional<FileIdentity> file_identity_at(int dir_fd, std::string_view name);

struct DurableOptions {
    unsigned mode = 0644;
    // True: the file gets exactly `mode`; false: `mode` under the process's
    // file-creation mask, as for any new file.
    bool exact_mode = true;
    // Never over an existing file: placing fails with EEXIST (a file system
    // without RENAME_NOREPLACE gets the same through a hard link).
    bool no_replace = false;
    // Replaces the target only while it is still this file, looked at right
    // before the rename: a missing target is placed as with no_replace, any
    // other file there fails the place step with EEXIST and stays.
    std::optional<FileIdentity> replaces_only = {};
    std::string_view temp_suffix = ".tmp";
    // A temporary without a name (O_TMPFILE) where the file system has
    // them, so that a crash while it is written leaves nothing; it gets the
    // target's name in one step, or a hidden name just before it replaces a
    // file. Elsewhere a hidden temporary. Not with temp_name.
    bool unnamed = false;
    // A fixed name for the temporary in the target's folder instead of a
    // hidden one of its own (a crash leaves it for the next write to reuse).
    std::string_view temp_name = {};
    // With temp_name: the file there is taken as it stands, neither created
    // nor emptied (a partial download), and kept when the DurableFile goes
    // unplaced, for a later write to go on with.
    bool resume = false;
    // A link at the temporary's fixed name is refused (ELOOP), never written
    // through; a folder there gives EISDIR and any other file that is not a
    // regular one (a fifo, a device) EINVAL, without being opened. A hidden
    // temporary is created exclusively, so never through a link either way.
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
    DurableFile(int dir, std::string name, std::string temp, UniqueFd fd, const DurableOptions& options);
    DurableResult<> sync_temporary();
    int place_unnamed(const std::string& target, bool replace);
    int link_unnamed(const std::string& name);

    UniqueFd own_dir_;  // the folder when create() opened it
    int dir_ = -1;
    std::string name_;
    std::string temp_;  // the temporary's name; empty while unnamed
    UniqueFd fd_;
    std::optional<FileIdentity> identity_;  // the temporary's
    unsigned mode_ = 0644;
    bool exact_mode_ = true;
    bool no_replace_ = false;
    std::optional<FileIdentity> replaces_only_;
    std::string temp_suffix_;
    bool resume_ = false;
    bool synced_ = false;
    bool placed_ = false;
};

}  // namespace quill

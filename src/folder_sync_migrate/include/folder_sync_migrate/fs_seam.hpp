// Test seam over the operations of a Folder Sync move that change the disk.
//
// Every such operation asks fs_fault() first. With no hook installed (the
// normal case) that is one atomic load. A test installs a hook that may
// answer an errno value, which makes the operation fail as if the system had
// refused it (CI runs as root, so permissions cannot), or end the process
// with _exit to leave the disk as a crash at that point would.
//
// Thread-safe; the hook itself is called on the operating thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace quill::folder_sync_migrate {

enum class FsOp {
    make_dir,      // a folder the move creates
    create_copy,   // a copy temporary
    write_copy,
    sync_copy,     // fsync of a copy, or syncfs of its file system
    set_mtime,
    place_copy,    // rename of a temporary into place
    remove_file,   // old copies (commit), new copies and temporaries (rollback)
    remove_dir,
    marker_write,  // one whole marker write
    marker_remove,
};

// `what` names the file: the item's relative path, or the project id for
// marker operations. Returns 0 to go ahead, else an errno value.
using FsHook = std::function<int(FsOp op, std::string_view what)>;

// Installs `hook` (an empty function removes it).
void set_fs_hook(FsHook hook);

int fs_fault(FsOp op, std::string_view what);

// Exit code of a process ended by test_fail_after_marker_write.
inline constexpr int k_marker_crash_exit = 86;

// Ends the process with _exit(k_marker_crash_exit) right after the k-th
// successful marker write from now on (1 = the next one); none turns it off.
void test_fail_after_marker_write(std::optional<unsigned> k);

// Called by the marker writer after each successful write.
void note_marker_written();

}  // namespace quill::folder_sync_migrate

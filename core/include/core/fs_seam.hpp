// Test seam over the operations that change the disk: the durable writer's
// steps (durable_file.hpp) and those of a Folder Sync move.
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
#include <string_view>

namespace quill {

enum class FsOp {
    // A durable write, named by its target's file name.
    open_folder,  // the target's folder
    create,       // the temporary
    sync,         // mode, fsync and close of the temporary
    place,        // the rename to the target
    sync_folder,  // fsync of the folder after the rename: the file is in place
    // A Folder Sync move, named by the item's relative path, or by the
    // project id for its marker.
    make_dir,       // a folder the move creates
    create_copy,    // a copy temporary
    write_copy,
    sync_copy,      // fsync of a copy, or syncfs of its file system
    set_mtime,
    place_copy,     // rename of a temporary into place
    remove_file,    // old copies (commit), new copies and temporaries (rollback)
    remove_dir,
    marker_write,   // one whole marker write, before its durable write's steps
    marker_remove,
};

// Returns 0 to go ahead, else an errno value.
using FsHook = std::function<int(FsOp op, std::string_view what)>;

// Installs `hook` (an empty function removes it).
void test_set_fs_hook(FsHook hook);

// What the hook answers for `op` on `what`; 0 without a hook.
int fs_fault(FsOp op, std::string_view what);

}  // namespace quill

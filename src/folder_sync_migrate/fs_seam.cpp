/*
 * Keeps one process-wide fault hook and one crash countdown for tests. The atomic flag mirrors
 * whether a hook is set, so fs_fault can skip the mutex when there is none.
 */
#include "folder_sync_migrate/fs_seam.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace quill::folder_sync_migrate {
namespace {

std::atomic<bool> g_hook_installed{false};
std::mutex g_hook_mutex;
FsHook g_hook;  // guarded by g_hook_mutex

std::atomic<unsigned> g_crash_after{0};  // 0: off

}  // namespace

void set_fs_hook(FsHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
    g_hook_installed.store(static_cast<bool>(g_hook), std::memory_order_release);
}

int fs_fault(FsOp op, std::string_view what) {
    if (!g_hook_installed.load(std::memory_order_acquire)) return 0;
    FsHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        // The copy is called after the lock is released, so a hook may itself call set_fs_hook
        // without deadlock.
        hook = g_hook;
    }
    return hook ? hook(op, what) : 0;
}

void test_fail_after_marker_write(std::optional<unsigned> k) { g_crash_after.store(k ? *k : 0); }

void note_marker_written() {
    unsigned left = g_crash_after.load();
    while (left != 0) {
        // With k = 2 the first write lowers 2 to 1 and the second exits. A failed exchange reloads
        // `left` and tries again.
        if (g_crash_after.compare_exchange_weak(left, left - 1)) {
            if (left == 1) ::_exit(k_marker_crash_exit);
            return;
        }
    }
}

}  // namespace quill::folder_sync_migrate

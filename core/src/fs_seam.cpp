/*
 * Keeps one process-wide hook that fs_fault asks for a fault number, 0 meaning none. The atomic
 * flag spares callers the mutex while no hook is set.
 */
#include "core/fs_seam.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace quill {
namespace {

std::atomic<bool> g_hook_installed{false};
std::mutex g_hook_mutex;
FsHook g_hook;  // guarded by g_hook_mutex

}  // namespace

void test_set_fs_hook(FsHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
    g_hook_installed.store(static_cast<bool>(g_hook), std::memory_order_release);
}

int fs_fault(FsOp op, std::string_view what) {
    if (!g_hook_installed.load(std::memory_order_acquire)) return 0;
    FsHook hook;
    {
        // Only the copy is made under the lock, so a hook may itself replace the hook.
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    return hook ? hook(op, what) : 0;
}

}  // namespace quill

/*
 * Answers whether a path may be used, from lists of allowed and forbidden entries kept in memory.
 * Paths are compared as normalised text, without a look at the disk, and a forbidden entry wins
 * over an allowed one. One mutex guards the lists and the listeners, and each change to the lists
 * is announced after it is released.
 */
#include "shell/memory_fs_scope.hpp"

namespace shell {
namespace fs = std::filesystem;

bool MemoryFsScope::covers(const Entry& e, const fs::path& p) {
    if (p == e.path) return true;
    if (!e.directory) return false;
    // Seen from "/a", "/a/b/c" gives "b/c": two parts, so only a recursive entry covers it. "/ab"
    // gives "../ab" and is outside.
    auto rel = p.lexically_relative(e.path);
    if (rel.empty() || *rel.begin() == "..") return false;
    return e.recursive || std::distance(rel.begin(), rel.end()) == 1;
}

void MemoryFsScope::allow_file(const fs::path& path) {
    {
        std::lock_guard lock(mutex_);
        allowed_.push_back({path.lexically_normal(), false, false});
    }
    changed();
}
void MemoryFsScope::allow_directory(const fs::path& path, bool recursive) {
    {
        std::lock_guard lock(mutex_);
        allowed_.push_back({path.lexically_normal(), true, recursive});
    }
    changed();
}
void MemoryFsScope::forbid_file(const fs::path& path) {
    {
        std::lock_guard lock(mutex_);
        forbidden_.push_back({path.lexically_normal(), false, false});
    }
    changed();
}
void MemoryFsScope::forbid_directory(const fs::path& path, bool recursive) {
    {
        std::lock_guard lock(mutex_);
        forbidden_.push_back({path.lexically_normal(), true, recursive});
    }
    changed();
}

bool MemoryFsScope::is_forbidden(const fs::path& path) const {
    const auto p = path.lexically_normal();
    std::lock_guard lock(mutex_);
    for (const auto& e : forbidden_)
        if (covers(e, p)) return true;
    return false;
}

bool MemoryFsScope::is_allowed(const fs::path& path) const {
    // Comes before the lock below, since is_forbidden takes the same mutex.
    if (is_forbidden(path)) return false;
    const auto p = path.lexically_normal();
    std::lock_guard lock(mutex_);
    for (const auto& e : allowed_)
        if (covers(e, p)) return true;
    return false;
}

void MemoryFsScope::on_change(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void MemoryFsScope::changed() {
    // The listeners run from a copy and without the lock, so they can query the scope or add a
    // listener, which is first called on the next change.
    std::vector<Listener> copy;
    {
        std::lock_guard lock(mutex_);
        copy = listeners_;
    }
    for (auto& l : copy) l();
}

}  // namespace shell

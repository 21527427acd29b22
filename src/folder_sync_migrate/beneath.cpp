/*
 * Opens, creates, renames and removes entries relative to directory descriptors, so a path below
 * an anchor is not resolved again from the root. open_anchor gives the starting descriptor;
 * open_dir_beneath goes down from it with one openat2 call or, failing that, with one openat per
 * segment. BeneathDirs keeps the folders so opened for reuse. The mode and the remembered refusal
 * of openat2 are shared by all threads. Removals, renames and folder creation ask fs_fault first
 * and stop on a nonzero answer.
 */
#include "folder_sync_migrate/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "core/io_result.hpp"

namespace quill::folder_sync_migrate {
namespace fs = std::filesystem;

namespace {

std::atomic<BeneathMode> g_mode{BeneathMode::automatic};
// Set by the first refusal in automatic mode and not cleared again, so later automatic calls go
// straight to the walk.
std::atomic<bool> g_openat2_refused{false};

constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Calls `step(segment)` for each segment of `rel` in turn; stops at the
// first error it returns.
template <class Step>
std::error_code each_segment(std::string_view rel, Step step) {
    // Empty segments are skipped, so doubled or trailing slashes do no harm: "a//b/" yields "a"
    // and "b", and an empty `rel` runs no step at all.
    std::size_t pos = 0;
    while (pos < rel.size()) {
        std::size_t end = rel.find('/', pos);
        if (end == std::string_view::npos) end = rel.size();
        const std::string segment(rel.substr(pos, end - pos));
        pos = end + 1;
        if (segment.empty()) continue;
        if (auto ec = step(segment)) return ec;
    }
    return {};
}

// Gives the walk a descriptor of its own to replace at each segment, while the caller's `dir`
// stays open.
IoResult<Fd> dup_dir(int dir) {
    Fd fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_code(errno));
    return fd;
}

IoResult<Fd> walk_beneath(int dir, std::string_view rel) {
    auto current = dup_dir(dir);
    if (!current) return current;
    auto ec = each_segment(rel, [&](const std::string& segment) -> std::error_code {
        int next = ::openat(current->get(), segment.c_str(), k_dir_flags | O_NOFOLLOW);
        if (next < 0) return errno_code(errno);
        current->reset(next);
        return {};
    });
    if (ec) return std::unexpected(ec);
    return current;
}

// -1 with errno set; ENOSYS and friends mean the kernel will not do it.
int openat2_beneath(int dir, const std::string& rel) {
    open_how how{};
    how.flags = k_dir_flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // Attempts 0 to 7 may retry, so a ninth failure is returned even if it is EAGAIN; this bounds
    // the loop under constant renames.
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to retry.
        if ((errno == EAGAIN || errno == EINTR) && attempt < 8) continue;
        return -1;
    }
}

// EAGAIN gets here only once the retries are used up.
bool kernel_refused(int error) { return error == ENOSYS || error == EPERM || error == E2BIG || error == EAGAIN; }

}  // namespace

void set_beneath_mode(BeneathMode mode) { g_mode.store(mode); }
BeneathMode beneath_mode() { return g_mode.load(); }

IoResult<Fd> open_anchor(const fs::path& path) {
    int fd = ::open(path.c_str(), k_dir_flags);
    if (fd < 0) return std::unexpected(errno_code(errno));
    return Fd(fd);
}

IoResult<Fd> open_dir_beneath(int dir, std::string_view rel) {
    const BeneathMode mode = g_mode.load();
    const bool try_openat2 =
        mode == BeneathMode::openat2 || (mode == BeneathMode::automatic && !g_openat2_refused.load());
    // openat2 answers an empty path with ENOENT, so an empty `rel` goes to the walk, which returns
    // a duplicate of `dir`.
    if (try_openat2 && !rel.empty()) {
        int fd = openat2_beneath(dir, std::string(rel));
        if (fd >= 0) return Fd(fd);
        const int error = errno;
        // Forced openat2 reports every error. In automatic mode an ordinary one such as ENOENT is
        // final too, since the walk would only meet it again.
        if (mode == BeneathMode::openat2 || !kernel_refused(error)) return std::unexpected(errno_code(error));
        g_openat2_refused.store(true);
    }
    return walk_beneath(dir, rel);
}

IoResult<struct stat> stat_entry(int dir, const std::string& name) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_code(errno));
    return st;
}

bool exists_following(int dir, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir, name.c_str(), &st, 0) == 0;
}

IoResult<Fd> open_file_at(int dir, const std::string& name, struct stat* st) {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_code(errno));
    struct stat own{};
    if (!st) st = &own;
    // The type is read from the open descriptor, not the name, so a rename in between cannot make
    // the check describe another file.
    if (::fstat(fd.get(), st) != 0) return std::unexpected(errno_code(errno));
    if (!S_ISREG(st->st_mode)) return std::unexpected(errno_code(EINVAL));
    // O_NONBLOCK was the only status flag it was opened with.
    (void)::fcntl(fd.get(), F_SETFL, 0);
    return fd;
}

IoResult<Fd> make_dirs_beneath(int dir, std::string_view rel, std::string_view what) {
    auto current = dup_dir(dir);
    if (!current) return current;
    auto ec = each_segment(rel, [&](const std::string& segment) -> std::error_code {
        int next = ::openat(current->get(), segment.c_str(), k_dir_flags | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT) {
            if (int e = fs_fault(FsOp::make_dir, what)) return errno_code(e);
            // EEXIST means something appeared since the failed open. The second open decides
            // whether it is a folder, and still refuses a link. Folders made before a later
            // failure stay on disk.
            if (::mkdirat(current->get(), segment.c_str(), 0777) != 0 && errno != EEXIST) return errno_code(errno);
            next = ::openat(current->get(), segment.c_str(), k_dir_flags | O_NOFOLLOW);
        }
        if (next < 0) return errno_code(errno);
        current->reset(next);
        return {};
    });
    if (ec) return std::unexpected(ec);
    return current;
}

int remove_at(int dir, const std::string& name, FsOp op, std::string_view what) {
    if (int e = fs_fault(op, what)) return e;
    return ::unlinkat(dir, name.c_str(), op == FsOp::remove_dir ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int rename_at(int dir, const std::string& from, const std::string& to, bool no_replace, std::string_view what) {
    if (int e = fs_fault(FsOp::place_copy, what)) return e;
    if (no_replace) {
        if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the flag: look, then move.
        struct stat st{};
        // The link itself is looked at, so a dangling link counts as taken here, unlike in
        // exists_following.
        if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    }
    return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// The front entry is the least recently used. With a to h open, asking for a reorders them to b to
// h, a; asking for i then drops b. Only a miss closes a descriptor, which is why counting misses
// in opened_ is enough. A failed open leaves the list as it was.
IoResult<int> BeneathDirs::dir(std::string_view rel) {
    for (std::size_t i = 0; i < open_.size(); ++i) {
        if (open_[i].first == rel) {
            if (i + 1 != open_.size()) {
                auto entry = std::move(open_[i]);
                open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
                open_.push_back(std::move(entry));
            }
            return open_.back().second.get();
        }
    }
    auto fd = open_dir_beneath(anchor_, rel);
    if (!fd) return std::unexpected(fd.error());
    opened_ += 1;
    if (open_.size() == k_capacity) open_.erase(open_.begin());
    open_.emplace_back(std::string(rel), std::move(*fd));
    return open_.back().second.get();
}

}  // namespace quill::folder_sync_migrate

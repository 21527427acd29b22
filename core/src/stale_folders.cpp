/*
 * Deletes entries of a folder whose name starts with a prefix and which have not changed for
 * longer than a given age. The age comes from the newest modification time of the entry and its
 * direct children. Lookups go through open directory descriptors, and an entry that can't be read
 * is left alone.
 */
#include "core/stale_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/dir_stream.hpp"
#include "core/remove_tree.hpp"
#include "core/unique_fd.hpp"

namespace quill {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

Clock::time_point mtime_of(const struct stat& st) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::vector<std::string> entry_names(DIR* dir) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    return names;
}

// newest_mtime of the entry `name` of the open folder `dirfd`.
std::optional<Clock::time_point> newest_mtime_at(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // A folder's own time changes when entries are added or removed, not when a child's content is
    // rewritten, so the children are checked too, one level deep.
    Clock::time_point newest = mtime_of(st);
    if (!S_ISDIR(st.st_mode)) return newest;
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that can't be opened or listed still counts with its own time.
    if (!fd) return newest;
    const DirStream dir = open_dir_stream(fd);
    if (!dir) return newest;
    for (const auto& child : entry_names(dir.get())) {
        struct stat cst {};
        if (::fstatat(::dirfd(dir.get()), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0 && mtime_of(cst) > newest)
            newest = mtime_of(cst);
    }
    return newest;
}

}  // namespace

std::optional<Clock::time_point> newest_mtime(const fs::path& path) {
    return newest_mtime_at(AT_FDCWD, path.c_str());
}

void sweep_stale_entries(const fs::path& folder, std::string_view prefix, std::chrono::seconds max_age,
                         Clock::time_point now) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    const DirStream dir = open_dir_stream(fd);
    if (!dir) return;
    // The names are collected before the first removal, so deleting does not disturb a running
    // readdir().
    for (const auto& name : entry_names(dir.get())) {
        if (!name.starts_with(prefix)) continue;
        const auto when = newest_mtime_at(::dirfd(dir.get()), name.c_str());
        // An entry dated after `now` is kept, as its age would be negative.
        if (!when || *when > now) continue;
        // The age must exceed the limit: with 60 s, an entry exactly 60 s old stays.
        if (now - *when > max_age) (void)remove_entry_at(::dirfd(dir.get()), name.c_str());
    }
}

}  // namespace quill

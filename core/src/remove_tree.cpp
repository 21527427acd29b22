/*
 * Removes a file, link or whole folder tree by working from open folder descriptors instead of
 * full paths. Each step names one entry relative to its open parent, so renaming a folder higher
 * up cannot redirect it. remove_entry_at() and open_and_empty() call each other to go down the
 * tree, emptying each folder before removing it.
 */
#include "core/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/dir_stream.hpp"
#include "core/io_result.hpp"
#include "core/unique_fd.hpp"

namespace quill {
namespace fs = std::filesystem;

namespace {

// Empties the folder open at `fd` and closes it.
std::error_code empty_folder(UniqueFd fd) {
    const DirStream dir = open_dir_stream(fd);
    if (!dir) return errno_code();
    // The names are collected before anything is deleted, so the listing is not read while it
    // changes.
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error; only errno tells them apart, so it
    // must start at 0.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    std::error_code ec = errno != 0 ? errno_code() : std::error_code{};
    // One entry that cannot be removed does not stop the others, and the first error is the one
    // returned.
    for (const auto& child : names)
        if (auto child_ec = remove_entry_at(::dirfd(dir.get()), child.c_str()); child_ec && !ec) ec = child_ec;
    return ec;
}

std::error_code open_and_empty(int dirfd, const char* name) {
    // O_NOFOLLOW refuses a symlink, so the contents of a folder it points to are never deleted.
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno_code();
    if (auto ec = empty_folder(std::move(fd))) return ec;
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return errno_code();
    return {};
}

// The parent of `path` opened as a folder, and the final component.
struct ParentAndName {
    UniqueFd fd;
    std::string name;
};

IoResult<ParentAndName> open_parent(const fs::path& path) {
    const fs::path name = path.filename();
    // A path such as "a/b/" has an empty final name and is refused with EINVAL, as are "." and
    // "..".
    if (name.empty() || name == "." || name == "..") return std::unexpected(errno_code(EINVAL));
    // A bare name like "x" has no parent part, so it is looked up in the current folder.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_code());
    return ParentAndName{std::move(fd), name.native()};
}

template <class Remove>
IoResult<> remove_path(const fs::path& path, Remove remove) {
    auto parent = open_parent(path);
    if (!parent) return std::unexpected(parent.error());
    const std::error_code ec = remove(parent->fd.get(), parent->name.c_str());
    if (ec) return std::unexpected(ec);
    return {};
}

}  // namespace

std::error_code remove_entry_at(int dirfd, const char* name) {
    if (::unlinkat(dirfd, name, 0) == 0) return {};
    // Linux reports EISDIR when unlinking a folder and POSIX names EPERM. EPERM can also mean a
    // protected file; then the folder open fails with ENOTDIR and the second unlink returns the
    // real error.
    if (errno != EISDIR && errno != EPERM) return errno_code();
    const std::error_code ec = open_and_empty(dirfd, name);
    // Swapped for a link or a file since the unlink: unlink that instead.
    if (ec.value() == ELOOP || ec.value() == ENOTDIR)
        return ::unlinkat(dirfd, name, 0) == 0 ? std::error_code{} : errno_code();
    return ec;
}

std::error_code remove_folder_at(int dirfd, const char* name) {
    const std::error_code ec = open_and_empty(dirfd, name);
    // Makes a link answer like any other non-folder. Unlike remove_entry_at(), this does not fall
    // back to unlinking it.
    if (ec.value() == ELOOP) return errno_code(ENOTDIR);
    return ec;
}

IoResult<> remove_entry(const fs::path& path) { return remove_path(path, remove_entry_at); }
IoResult<> remove_folder(const fs::path& path) { return remove_path(path, remove_folder_at); }

}  // namespace quill

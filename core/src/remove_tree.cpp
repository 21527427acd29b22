#include "core/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace quill {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code remove_tree_at(int dirfd, const char* name) {
    if (::unlinkat(dirfd, name, 0) == 0) return {};
    if (errno != EISDIR && errno != EPERM) return last_error();
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dirfd, name, 0) == 0 ? std::error_code{} : last_error();
        return last_error();
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const auto ec = last_error();
        ::close(fd);
        return ec;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    std::error_code ec;
    for (const auto& child : names)
        if (auto child_ec = remove_tree_at(::dirfd(dir), child.c_str()); child_ec && !ec) ec = child_ec;
    ::closedir(dir);
    if (ec) return ec;
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return last_error();
    return {};
}

std::error_code remove_tree(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return errno == ENOENT ? std::error_code{} : last_error();
    std::error_code ec = remove_tree_at(parent_fd, name.c_str());
    ::close(parent_fd);
    if (ec == std::errc::no_such_file_or_directory) return {};
    return ec;
}

}  // namespace quill

#include "partial_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/io_result.hpp"
#include "core/private_files.hpp"

namespace quill::models {

namespace {

std::string system_text(std::string_view label, int error) {
    return std::string(label) + errno_text(error);
}

// Opens `name` in `dir` without following a final link and without blocking
// on a fifo, and keeps the descriptor only when it is a regular file. What
// already stands at the name is looked at first, so a fifo or a device is
// never opened at all.
Result<std::optional<UniqueFd>> open_regular(int dir, const std::string& name, int flags, std::string_view label) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return fail(refused_text(name));
    } else if (errno != ENOENT) {
        return fail(system_text(label, errno));
    } else if (!(flags & O_CREAT)) {
        return std::optional<UniqueFd>();
    }
    UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) {
        const int error = errno;
        if (error == ELOOP || error == ENXIO) return fail(refused_text(name));  // a link, or a fifo without reader
        if (error == ENOENT && !(flags & O_CREAT)) return std::optional<UniqueFd>();
        return fail(system_text(label, error));
    }
    if (::fstat(fd.get(), &st) != 0) return fail(system_text(label, errno));
    if (!S_ISREG(st.st_mode)) return fail(refused_text(name));
    // Plain blocking reads and writes from here on.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(system_text(label, errno));
    return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

std::string refused_text(std::string_view name) {
    return "download refused: " + std::string(name) + " is a link or not a regular file";
}

Result<DownloadFolder> DownloadFolder::open(const std::filesystem::path& folder) {
    const std::filesystem::path& where = folder.empty() ? std::filesystem::path(".") : folder;
    // Readable, so that the folder can be synced after a rename in it.
    UniqueFd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(system_text("open partial file: ", errno));
    return DownloadFolder(std::move(fd));
}

Result<std::optional<UniqueFd>> DownloadFolder::open_existing(const std::string& name, std::string_view label) const {
    return open_regular(fd(), name, O_RDONLY, label);
}

Result<UniqueFd> DownloadFolder::open_for_writing(const std::string& name, int mode_flags,
                                                  std::string_view label) const {
    auto opened = open_regular(fd(), name, O_WRONLY | O_CREAT | mode_flags, label);
    if (!opened) return fail(std::move(opened.error()));
    return std::move(**opened);
}

void DownloadFolder::remove(const std::string& name) const { (void)::unlinkat(fd(), name.c_str(), 0); }

}  // namespace quill::models

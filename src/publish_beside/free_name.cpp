#include "publish_beside/free_name.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/hex.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"

namespace quill::publish_beside {
namespace {

std::string write_error(int error) {
    return "could not write the file: " + io_error_text({error, std::system_category()});
}

// Writes the bytes in two halves, the hook between them.
int write_bytes(int fd, std::span<const std::uint8_t> bytes, const WriteHooks& hooks) {
    const std::size_t half = bytes.size() / 2;
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    if (auto s = write_all(fd, data, half); !s) return s.error().value();
    if (hooks.midway) hooks.midway();
    if (auto s = write_all(fd, data + half, bytes.size() - half); !s) return s.error().value();
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Gives the unnamed temporary `fd` the first free candidate name.
Result<std::string> link_unnamed(int folder_fd, int fd, std::string_view name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int n = 1; n <= k_max_candidates; ++n) {
        std::string candidate = candidate_name(name, n);
        if (::linkat(AT_FDCWD, self.c_str(), folder_fd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) return candidate;
        if (errno != EEXIST) return fail(write_error(errno));
    }
    return fail("no free file name");
}

// Moves the hidden temporary `temp` to the first free candidate name, or
// removes it.
Result<std::string> place_hidden(int folder_fd, const std::string& temp, std::string_view name) {
    for (int n = 1; n <= k_max_candidates; ++n) {
        std::string candidate = candidate_name(name, n);
        int rc = ::renameat2(folder_fd, temp.c_str(), folder_fd, candidate.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No such flag here: a hard link refuses an existing name too.
            rc = ::linkat(folder_fd, temp.c_str(), folder_fd, candidate.c_str(), 0);
            if (rc == 0) ::unlinkat(folder_fd, temp.c_str(), 0);
        }
        if (rc == 0) return candidate;
        if (errno != EEXIST) {
            const int error = errno;
            ::unlinkat(folder_fd, temp.c_str(), 0);
            return fail(write_error(error));
        }
    }
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return fail("no free file name");
}

Result<std::string> write_hidden(int folder_fd, std::string_view name, std::span<const std::uint8_t> bytes,
                                 const WriteHooks& hooks) {
    std::array<std::uint8_t, 8> noise{};
    if (::getrandom(noise.data(), noise.size(), 0) != static_cast<ssize_t>(noise.size()))
        return fail(write_error(errno ? errno : EIO));
    const std::string temp = "." + std::string(name) + "." + to_hex(noise) + ".part";
    UniqueFd fd(::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(write_error(errno));
    if (int error = write_bytes(fd.get(), bytes, hooks)) {
        ::unlinkat(folder_fd, temp.c_str(), 0);
        return fail(write_error(error));
    }
    return place_hidden(folder_fd, temp, name);
}

bool no_unnamed_temporaries(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

}  // namespace

std::string candidate_name(std::string_view name, int n) {
    if (n <= 1) return std::string(name);
    const std::string mark = " (" + std::to_string(n) + ")";
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + mark;
    return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
}

Result<std::string> write_under_free_name(int folder_fd, std::string_view name, std::span<const std::uint8_t> bytes,
                                          const WriteHooks& hooks) {
    if (!hooks.refuse_unnamed_temporary) {
        // 0666 under the process's file-creation mask, as for any new file.
        UniqueFd fd(::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (fd) {
            if (int error = write_bytes(fd.get(), bytes, hooks)) return fail(write_error(error));
            return link_unnamed(folder_fd, fd.get(), name);
        }
        if (!no_unnamed_temporaries(errno)) return fail(write_error(errno));
    }
    return write_hidden(folder_fd, name, bytes, hooks);
}

}  // namespace quill::publish_beside

/*
 * Writes a complete file first and only then gives it a name, trying the plain name and then
 * numbered ones until one is free. The preferred path fills an unnamed temporary, syncs it and
 * links it into the folder; if the file system cannot make one, a hidden temporary is written and
 * moved instead. Both paths share the byte writer and the candidate series, and both let the
 * kernel decide whether a name is taken rather than looking beforehand.
 */
#include "publish_beside/free_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/durable_file.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"

namespace quill::publish_beside {
namespace {

std::string write_error(const std::error_code& ec) { return "could not write the file: " + io_error_text(ec); }
std::string write_error(int error) { return write_error(errno_code(error)); }

// Writes the bytes in two halves, the hook between them.
int write_bytes(int fd, std::span<const std::uint8_t> bytes, const WriteHooks& hooks) {
    // Rounds down: 5 bytes are written as 2 and 3, and a single byte as 0 and 1. The second write
    // takes the remainder, so odd sizes lose nothing.
    const std::size_t half = bytes.size() / 2;
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    if (auto s = write_all(fd, data, half); !s) return s.error().value();
    if (hooks.midway) hooks.midway();
    if (auto s = write_all(fd, data + half, bytes.size() - half); !s) return s.error().value();
    return 0;
}

// Gives the unnamed temporary `fd` the first free candidate name.
Result<std::string> link_unnamed(int folder_fd, int fd, std::string_view name) {
    // An unnamed file has no path to link from, so its descriptor's entry in /proc stands in. That
    // entry is a symbolic link, hence AT_SYMLINK_FOLLOW below: without it the link itself would be
    // the source, not the file.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int n = 1; n <= k_max_candidates; ++n) {
        std::string candidate = candidate_name(name, n);
        if (::linkat(AT_FDCWD, self.c_str(), folder_fd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            ::fsync(folder_fd);  // the new name survives a crash too
            return candidate;
        }
        // Only a taken name moves on to the next number; any other error would meet every
        // candidate alike.
        if (errno != EEXIST) return fail(write_error(errno));
    }
    return fail("no free file name");
}

// Writes a hidden temporary and moves it to the first free candidate name,
// or removes it.
Result<std::string> write_hidden(int folder_fd, std::string_view name, std::span<const std::uint8_t> bytes,
                                 const WriteHooks& hooks) {
    auto file = DurableFile::create_at(folder_fd, name,
                                       {.mode = 0666, .exact_mode = false, .no_replace = true, .temp_suffix = ".part"});
    if (!file) return fail(write_error(file.error().code));
    if (int error = write_bytes(file->fd(), bytes, hooks)) return fail(write_error(error));
    for (int n = 1; n <= k_max_candidates; ++n) {
        std::string candidate = candidate_name(name, n);
        auto placed = file->commit_as(candidate);
        // A folder that cannot be synced leaves the file in place all the same.
        if (placed || placed.error().step == DurableStep::sync_folder) return candidate;
        // A retry needs both conditions: the failure came from the placing step and its cause was
        // an existing file. The same temporary is then offered under the next name, without
        // writing the bytes again.
        if (placed.error().step != DurableStep::place || placed.error().code != std::errc::file_exists)
            return fail(write_error(placed.error().code));
    }
    return fail("no free file name");
}

// Errors that mean the kernel or file system lacks O_TMPFILE; a kernel that doesn't know the flag
// can report EISDIR. Others, such as a full disk or missing permission, are not listed, so they
// are reported instead of starting the fallback.
bool no_unnamed_temporaries(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

}  // namespace

std::string candidate_name(std::string_view name, int n) {
    if (n <= 1) return std::string(name);
    const std::string mark = " (" + std::to_string(n) + ")";
    const auto dot = name.rfind('.');
    // With n = 2, "a.tar.gz" becomes "a.tar (2).gz", while ".env" becomes ".env (2)" because its
    // only dot leads the name.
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
            // Must come before the link: a name given to unsynced data could point at an
            // incomplete file after a crash.
            if (::fsync(fd.get()) != 0) return fail(write_error(errno));
            return link_unnamed(folder_fd, fd.get(), name);
        }
        if (!no_unnamed_temporaries(errno)) return fail(write_error(errno));
    }
    return write_hidden(folder_fd, name, bytes, hooks);
}

}  // namespace quill::publish_beside

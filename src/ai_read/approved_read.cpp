/*
 * Opens an approved path without following symbolic links, and later reads the bytes of the file
 * which that handle holds. open_approved tries openat2 and falls back to a walk over the
 * components. The caller keeps the handle and passes it to read_approved_file, which compares it
 * with what the path names now and then reads through the handle, not the path. The handle is only
 * borrowed there, so it must stay open until the read returns.
 */
#include "ai_read/approved_read.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/io_result.hpp"
#include "core/private_files.hpp"

namespace quill::ai_read {
namespace fs = std::filesystem;

namespace {

// -1 with errno set; ENOSYS, EPERM (a filter) or E2BIG mean this kernel
// will not do it.
int openat2_no_links(const fs::path& path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // Allows eight retries, nine calls in all, and then reports the last error through errno
        // like any other failure.
        if ((errno == EAGAIN || errno == EINTR) && attempt < 8) continue;
        return -1;
    }
}

// The same, one component at a time from "/".
Result<UniqueFd> walk_no_links(const fs::path& path) {
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return fail(read_error(errno_code()));
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        // Each lookup starts from the handle of the parent just checked, so renaming an earlier
        // component cannot redirect it. For /home/a.txt the walk opens "/", then "home" in it,
        // then "a.txt" in that.
        UniqueFd next(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail(read_error(errno_code()));
        struct stat st{};
        if (::fstat(next.get(), &st) != 0) return fail(read_error(errno_code()));
        // O_PATH | O_NOFOLLOW opens a link itself rather than refusing it.
        if (S_ISLNK(st.st_mode)) return fail(read_error(errno_code(ELOOP)));
        current = std::move(next);
    }
    return current;
}

}  // namespace

std::string read_error(const std::error_code& ec) { return "could not read the file: " + io_error_text(ec); }

Result<UniqueFd> open_approved(const fs::path& approved) {
    if (int fd = openat2_no_links(approved); fd >= 0) return UniqueFd(fd);
    // Only errors that mean openat2 cannot be used lead to the walk. Others, such as ELOOP or
    // ENOENT, are final answers about the path.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return fail(read_error(errno_code()));
    return walk_no_links(approved);
}

fs::path handle_path(int fd) {
    std::error_code ec;
    // For a file that has been unlinked, the kernel adds " (deleted)" to the name it gives here.
    fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? fs::path() : p;
}

Result<Bytes> read_approved_file(const fs::path& path, const fs::path& approved, int handle,
                                 const ReadHook& before_open) {
    std::error_code ec;
    const fs::path now = fs::canonical(path, ec);
    if (ec) return fail(read_error(ec));
    if (now != approved) return fail("the file changed while it was being approved");
    struct stat at_path{};
    if (::stat(path.c_str(), &at_path) != 0) return fail(read_error(errno_code()));
    if (!S_ISREG(at_path.st_mode)) return fail("that is not a file");

    struct stat held{};
    if (::fstat(handle, &held) != 0) return fail(read_error(errno_code()));
    if (!S_ISREG(held.st_mode)) return fail("that is not a file");
    // A file renamed over the approved one passes the comparison of canonical paths above, but it
    // has another inode.
    if (held.st_dev != at_path.st_dev || held.st_ino != at_path.st_ino)
        return fail("the file changed while it was being approved");
    if (held.st_size < 0 || static_cast<std::uint64_t>(held.st_size) > k_max_read_bytes)
        return fail("that file is too large");
    if (before_open) before_open();

    // The held file itself, opened for reading through its handle; never
    // blocks, whatever now lies at the path.
    const std::string self = "/proc/self/fd/" + std::to_string(handle);
    // An O_PATH handle refuses read(), so a second, readable descriptor for the same file is
    // needed.
    UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(read_error(errno_code()));

    Bytes bytes(static_cast<std::size_t>(held.st_size));
    std::size_t filled = 0;
    // Ends when read returns 0, not at the measured size. The buffer needs room before each read,
    // because a zero-length read also returns 0 and would look like the end. A 10-byte file fills
    // 10 bytes, the buffer grows to 65,546, the next read returns 0, and the resize below cuts it
    // back to 10.
    for (;;) {
        if (filled == bytes.size()) {
            // The file grew since it was measured: read on, up to the limit.
            if (bytes.size() >= k_max_read_bytes) break;
            bytes.resize(std::min<std::uint64_t>(k_max_read_bytes, bytes.size() + 65536));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(read_error(errno_code()));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace quill::ai_read

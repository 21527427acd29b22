/*
 * Opens a regular file once, notes its size, and then reads any range within that size through the
 * shared descriptor.
 */
#include "core/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quill {

Result<FileBytes> open_file_bytes(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a pipe with no writer must not wait; a regular
    // file reads as ever with it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(errno_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text());
    if (!S_ISREG(st.st_mode)) return fail(std::string(k_not_regular_file));
    return FileBytes{std::make_shared<const UniqueFd>(std::move(fd)), static_cast<std::uint64_t>(st.st_size)};
}

Result<Bytes> read_file_bytes(const FileBytes& file, std::uint64_t offset, std::size_t size) {
    // Subtracting after the offset check avoids the overflow that offset + size could have: with
    // 100 bytes, offset 90 and size 20, 20 > 10 is refused.
    if (!file.fd || offset > file.size || size > file.size - offset) return fail("outside the file's bytes");
    Bytes out(size);
    std::size_t got = 0;
    while (got < size) {
        // pread leaves the descriptor's own position alone, so readers sharing it do not disturb
        // each other. A short read just goes round again for the rest.
        const ssize_t n = ::pread(file.fd->get(), out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text());
        if (n == 0) return fail("the file ended early");
        got += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace quill

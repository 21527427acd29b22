/*
 * Creates folders and files that only their owner can open, and replaces files in one step.
 * write_all() does the writing for both kinds of file.
 */
#include "core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/durable_file.hpp"
#include "core/unique_fd.hpp"

namespace quill {
namespace fs = std::filesystem;

IoResult<> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write() may take only part of the data, so the loop moves on by what was taken. A signal
        // that interrupts it before any byte just means another try.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

IoResult<> create_private_dir(const fs::path& path) {
    // An existing folder is an error here, so success means this call made it.
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(errno_code());
    return {};
}

IoResult<> write_private_file(const fs::path& path, std::span<const std::byte> bytes) {
    // O_EXCL makes an existing name fail, even a symlink, so nothing already there is written
    // through or inherits its wider mode.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno_code());
    return write_all(fd.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

IoResult<> write_private_file(const fs::path& path, std::string_view bytes) {
    return write_private_file(path, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

IoResult<> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    auto file = DurableFile::create(path, {.mode = mode});
    if (!file) return std::unexpected(file.error().code);
    // A failed write returns before the commit, so the file at `path` is not replaced by partial
    // content.
    if (auto written = write_all(file->fd(), bytes.data(), bytes.size()); !written) return written;
    // Once the rename is done the file is in place; a folder that cannot be
    // synced does not undo that.
    if (auto committed = file->commit(); !committed && committed.error().step != DurableStep::sync_folder)
        return std::unexpected(committed.error().code);
    return {};
}

}  // namespace quill

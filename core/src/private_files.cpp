#include "core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "core/unique_fd.hpp"

namespace quill {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

IoResult<> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

IoResult<> create_private_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(last_error());
    return {};
}

IoResult<> write_private_file(const fs::path& path, std::span<const std::byte> bytes) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(last_error());
    return write_all(fd.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

IoResult<> write_private_file(const fs::path& path, std::string_view bytes) {
    return write_private_file(path, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

IoResult<> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::random_device rd;
    fs::path tmp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        tmp = dir / ("." + path.filename().string() + ".tmp" + std::to_string(rd()));
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd && errno != EEXIST) return std::unexpected(last_error());
    }
    if (!fd) return std::unexpected(std::make_error_code(std::errc::file_exists));
    // The mask may have narrowed the mode; the caller's mode is what counts.
    auto result = write_all(fd.get(), bytes.data(), bytes.size());
    if (result && ::fchmod(fd.get(), mode) != 0) result = std::unexpected(last_error());
    if (result && ::fsync(fd.get()) != 0) result = std::unexpected(last_error());
    // Only the close may report a write's last error.
    if (fd.close() && result) result = std::unexpected(last_error());
    if (result && ::rename(tmp.c_str(), path.c_str()) != 0) result = std::unexpected(last_error());
    if (!result) {
        ::unlink(tmp.c_str());
        return result;
    }
    if (const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
    return {};
}

std::string io_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace quill

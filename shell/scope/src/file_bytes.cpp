/*
 * Reads whole files into a string through POSIX descriptors and returns system errors as error
 * codes. read_file_bytes has no size limit, while read_regular_file refuses other file types and
 * enforces a cap, first on the reported size and then while reading. Both loop because one read
 * may return fewer bytes than asked.
 */
#include "shell/scope/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/io_result.hpp"
#include "core/unique_fd.hpp"

namespace shell::scope {

quill::IoResult<std::string> read_file_bytes(const std::filesystem::path& path) {
    const quill::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(quill::errno_code());
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(quill::errno_code());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

quill::IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto system_error = [](int err) { return std::unexpected(quill::errno_code(err)); };
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const quill::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return system_error(errno);
    struct stat st {};
    // Asked of the open descriptor, so type and size belong to the file being read even if the
    // path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return system_error(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        // Never more than one byte past the cap: a file that grew is noticed.
        const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max_bytes + 1 - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // With a cap of 10, a file that grew to 25 bytes stops here at 11; one of exactly 10 asks
        // for 1 more byte, gets 0 and ends normally.
        if (out.size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    return out;
}

}  // namespace shell::scope

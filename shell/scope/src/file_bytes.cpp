#include "shell/scope/file_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/io_result.hpp"
#include "core/unique_fd.hpp"

namespace shell::scope {

quill::IoResult<std::string> read_file_bytes(const std::filesystem::path& path) {
    const quill::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace shell::scope

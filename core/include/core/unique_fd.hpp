// An owned file descriptor, closed when the owner goes. Move-only.
// Not thread-safe: one owner at a time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/io_result.hpp"

namespace quill {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and gives the close's own error (none when nothing was
    // open), for writes whose last error only the close reports.
    std::error_code close() {
        if (fd_ < 0) return {};
        return ::close(std::exchange(fd_, -1)) == 0 ? std::error_code{} : errno_code();
    }

private:
    int fd_ = -1;
};

}  // namespace quill

#include "core/durable_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/hex.hpp"
#include "core/io_result.hpp"

namespace quill {
namespace {

std::unexpected<DurableError> failed(DurableStep step, int error = errno) {
    return std::unexpected(DurableError{step, errno_code(error)});
}

std::string random_hex() {
    std::uint64_t noise = 0;
    if (::getrandom(&noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        static std::atomic<std::uint64_t> counter{0};
        noise = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(&noise), sizeof noise));
}

}  // namespace

DurableFile::DurableFile(UniqueFd own_dir, int dir, std::string name, std::string temp, UniqueFd fd,
                         const DurableOptions& options)
    : own_dir_(std::move(own_dir)),
      dir_(dir),
      name_(std::move(name)),
      temp_(std::move(temp)),
      fd_(std::move(fd)),
      mode_(options.mode),
      exact_mode_(options.exact_mode),
      no_replace_(options.no_replace) {}

DurableFile::DurableFile(DurableFile&& other) noexcept
    : own_dir_(std::move(other.own_dir_)),
      dir_(other.dir_),
      name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::move(other.fd_)),
      mode_(other.mode_),
      exact_mode_(other.exact_mode_),
      no_replace_(other.no_replace_),
      synced_(other.synced_) {}

DurableFile::~DurableFile() {
    fd_.reset();
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
}

DurableResult<DurableFile> DurableFile::create(const std::filesystem::path& target, const DurableOptions& options) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string name = target.filename().native();
    if (int e = fs_fault(FsOp::open_folder, name)) return failed(DurableStep::open_folder, e);
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return failed(DurableStep::open_folder);
    auto file = create_at(folder.get(), name, options);
    if (!file) return file;
    file->own_dir_ = std::move(folder);
    return file;
}

DurableResult<DurableFile> DurableFile::create_at(int dir_fd, std::string_view name, const DurableOptions& options) {
    if (int e = fs_fault(FsOp::create, name)) return failed(DurableStep::create, e);
    if (!options.temp_name.empty()) {
        std::string temp(options.temp_name);
        // Non-blocking, so that a fifo planted at the name cannot hold the write.
        const int flags =
            O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
        UniqueFd fd(::openat(dir_fd, temp.c_str(), flags, options.mode));
        if (!fd) return failed(DurableStep::create);
        return DurableFile(UniqueFd(), dir_fd, std::string(name), std::move(temp), std::move(fd), options);
    }
    for (int attempt = 0;; ++attempt) {
        std::string temp = "." + std::string(name) + "." + random_hex() + std::string(options.temp_suffix);
        UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
        if (fd) return DurableFile(UniqueFd(), dir_fd, std::string(name), std::move(temp), std::move(fd), options);
        if (errno != EEXIST || attempt == 15) return failed(DurableStep::create);
    }
}

DurableResult<> DurableFile::sync_temporary() {
    if (synced_) return {};
    if (int e = fs_fault(FsOp::sync, name_)) return failed(DurableStep::sync, e);
    // The mask may have narrowed the mode; with exact_mode the caller's counts.
    if (exact_mode_ && ::fchmod(fd_.get(), mode_) != 0) return failed(DurableStep::sync);
    if (::fsync(fd_.get()) != 0) return failed(DurableStep::sync);
    // Only the close may report a write's last error.
    if (auto ec = fd_.close()) return std::unexpected(DurableError{DurableStep::sync, ec});
    synced_ = true;
    return {};
}

DurableResult<> DurableFile::commit_as(std::string_view name) {
    if (temp_.empty()) return failed(DurableStep::place, EINVAL);
    if (auto synced = sync_temporary(); !synced) return synced;
    const std::string target(name);
    if (int e = fs_fault(FsOp::place, target)) return failed(DurableStep::place, e);
    if (!no_replace_) {
        if (::renameat(dir_, temp_.c_str(), dir_, target.c_str()) != 0) return failed(DurableStep::place);
    } else if (::renameat2(dir_, temp_.c_str(), dir_, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return failed(DurableStep::place);
        // No such flag here: a hard link refuses an existing name too.
        if (::linkat(dir_, temp_.c_str(), dir_, target.c_str(), 0) != 0) return failed(DurableStep::place);
        ::unlinkat(dir_, temp_.c_str(), 0);
    }
    temp_.clear();
    if (int e = fs_fault(FsOp::sync_folder, target)) return failed(DurableStep::sync_folder, e);
    if (::fsync(dir_) != 0) return failed(DurableStep::sync_folder);
    return {};
}

}  // namespace quill

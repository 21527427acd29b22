/*
 * Writes a file beside its target and gives it the target's name only once its bytes are synced.
 * create opens the folder and passes on to create_at, which opens the temporary under a given
 * name, with no name, or under a random hidden one. commit_as then runs in a fixed order: sync the
 * file, put it in place, sync the folder. synced_ and placed_ record how far that got, and an
 * empty temp_ before placing means the file has no name yet.
 */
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

// The default argument reads errno at the point of the call, so this has to come straight after
// the system call that failed.
std::unexpected<DurableError> failed(DurableStep step, int error = errno) {
    return std::unexpected(DurableError{step, errno_code(error)});
}

std::string random_hex() {
    std::uint64_t noise = 0;
    if (::getrandom(&noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        // Without random bytes, the process id and a counter still keep names apart between
        // threads and between running processes.
        static std::atomic<std::uint64_t> counter{0};
        noise = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(&noise), sizeof noise));
}

// "a.txt" with suffix ".tmp" gives ".a.txt.", the hex text, then ".tmp".
std::string hidden_name(std::string_view name, std::string_view suffix) {
    return "." + std::string(name) + "." + random_hex() + std::string(suffix);
}

// Device and inode together tell one existing file from another, whatever name it goes by.
std::optional<FileIdentity> identity_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// What the system answers where it has no unnamed files (or not in this
// folder's file system).
bool no_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT || error == ENOSYS;
}

// Renames `from` to `to` only while `to` is free; EEXIST otherwise.
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No such flag here: a hard link refuses an existing name too.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
}

}  // namespace

std::optional<FileIdentity> file_identity_at(int dir_fd, std::string_view name) {
    struct stat st{};
    if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// identity_ is read from the fd_ member, as the parameter has been moved from by then; fd_ must
// therefore stay declared before identity_. Taking it now lets the destructor recognize the file
// later.
DurableFile::DurableFile(int dir, std::string name, std::string temp, UniqueFd fd, const DurableOptions& options)
    : dir_(dir),
      name_(std::move(name)),
      temp_(std::move(temp)),
      fd_(std::move(fd)),
      identity_(identity_of(fd_.get())),
      mode_(options.mode),
      exact_mode_(options.exact_mode),
      no_replace_(options.no_replace),
      replaces_only_(options.replaces_only),
      temp_suffix_(options.temp_suffix),
      resume_(options.resume) {}

// Copying the number in dir_ is enough, because moving own_dir_ keeps the same descriptor open.
// The source is marked as placed, so its destructor removes nothing and a commit on it fails with
// EINVAL.
DurableFile::DurableFile(DurableFile&& other) noexcept
    : own_dir_(std::move(other.own_dir_)),
      dir_(other.dir_),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      identity_(other.identity_),
      mode_(other.mode_),
      exact_mode_(other.exact_mode_),
      no_replace_(other.no_replace_),
      replaces_only_(other.replaces_only_),
      temp_suffix_(std::move(other.temp_suffix_)),
      resume_(other.resume_),
      synced_(other.synced_),
      placed_(std::exchange(other.placed_, true)) {}

// Removes a temporary that never reached its target. One opened with resume is kept for a later
// run, and an unnamed file needs no removal: it vanishes when its descriptor closes.
DurableFile::~DurableFile() {
    fd_.reset();
    if (placed_ || resume_ || temp_.empty()) return;
    // Never a file that was put at the temporary's name since.
    if (identity_ && file_identity_at(dir_, temp_) == identity_) ::unlinkat(dir_, temp_.c_str(), 0);
}

DurableResult<DurableFile> DurableFile::create(const std::filesystem::path& target, const DurableOptions& options) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string name = target.filename().native();
    if (int e = fs_fault(FsOp::open_folder, name)) return failed(DurableStep::open_folder, e);
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return failed(DurableStep::open_folder);
    auto file = create_at(folder.get(), name, options);
    if (!file) return file;
    // dir_ already holds this descriptor's number; taking ownership keeps it open for the commit.
    // On the failure path above, the folder closes here instead.
    file->own_dir_ = std::move(folder);
    return file;
}

// dir_fd is only borrowed: the caller keeps it open for as long as the returned file may be
// committed or destroyed.
DurableResult<DurableFile> DurableFile::create_at(int dir_fd, std::string_view name, const DurableOptions& options) {
    if (int e = fs_fault(FsOp::create, name)) return failed(DurableStep::create, e);
    if (!options.temp_name.empty()) {
        std::string temp(options.temp_name);
        // What stands at the name is looked at first, so that a fifo or a
        // device there is never opened at all.
        struct stat st{};
        if (::fstatat(dir_fd, temp.c_str(), &st, options.no_follow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
            !S_ISREG(st.st_mode))
            return failed(DurableStep::create, S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        // Non-blocking, so that a fifo put at the name since cannot hold the write.
        const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0) |
                          (options.resume ? 0 : O_CREAT | O_TRUNC);
        // With resume the file must already exist and its bytes are kept; otherwise it is created,
        // or emptied when it is there.
        UniqueFd fd(::openat(dir_fd, temp.c_str(), flags, options.mode));
        if (!fd) return failed(DurableStep::create);
        // Asks again through the descriptor, since the name may have come to stand for something
        // else between the first look and the open.
        if (::fstat(fd.get(), &st) != 0) return failed(DurableStep::create);
        if (!S_ISREG(st.st_mode)) return failed(DurableStep::create, EINVAL);
        return DurableFile(dir_fd, std::string(name), std::move(temp), std::move(fd), options);
    }
    if (options.unnamed) {
        // The empty temporary name passed on here is what later sends the commit through
        // place_unnamed. Where such files are not supported, the hidden name below is used.
        UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, options.mode));
        if (fd) return DurableFile(dir_fd, std::string(name), {}, std::move(fd), options);
        if (!no_unnamed_files(errno)) return failed(DurableStep::create);
    }
    // O_EXCL turns a name already taken into EEXIST, and a new random name is tried, 16 in all.
    // Other errors end the loop at once.
    for (int attempt = 0;; ++attempt) {
        std::string temp = hidden_name(name, options.temp_suffix);
        UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
        if (fd) return DurableFile(dir_fd, std::string(name), std::move(temp), std::move(fd), options);
        if (errno != EEXIST || attempt == 15) return failed(DurableStep::create);
    }
}

// Can be called ahead of the commit; a repeat returns at once, which it must, as a named
// temporary's descriptor is closed by then. The mode is set before the fsync so that the fsync
// covers it too.
DurableResult<> DurableFile::sync_temporary() {
    if (synced_) return {};
    if (int e = fs_fault(FsOp::sync, name_)) return failed(DurableStep::sync, e);
    // The mask may have narrowed the mode; with exact_mode the caller's counts.
    if (exact_mode_ && ::fchmod(fd_.get(), mode_) != 0) return failed(DurableStep::sync);
    if (::fsync(fd_.get()) != 0) return failed(DurableStep::sync);
    // Only the close may report a write's last error. An unnamed file stays
    // open until it has a name: only local file systems have such files,
    // and their close reports nothing the fsync did not.
    if (!temp_.empty())
        if (auto ec = fd_.close()) return std::unexpected(DurableError{DurableStep::sync, ec});
    synced_ = true;
    return {};
}

// Returns 0 or the error number. The /proc entry is a symbolic link to the open file, so the link
// call has to follow it. EEXIST is final, as the second way would meet the same name.
int DurableFile::link_unnamed(const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // Without /proc: the descriptor itself (which needs CAP_DAC_READ_SEARCH).
    return ::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// A link call cannot overwrite a name, so replacing takes a link and then a rename. Recording the
// hidden name in temp_ lets the destructor remove it if the rename fails.
int DurableFile::place_unnamed(const std::string& target, bool replace) {
    if (!replace) return link_unnamed(target);
    // A hidden name first, so that the target is replaced in one step.
    for (int attempt = 0;; ++attempt) {
        std::string temp = hidden_name(name_, temp_suffix_);
        const int error = link_unnamed(temp);
        if (error == 0) {
            temp_ = std::move(temp);
            break;
        }
        if (error != EEXIST || attempt == 15) return error;
    }
    return ::renameat(dir_, temp_.c_str(), dir_, target.c_str()) == 0 ? 0 : errno;
}

DurableResult<> DurableFile::commit_as(std::string_view name) {
    if (placed_) return failed(DurableStep::place, EINVAL);
    if (auto synced = sync_temporary(); !synced) return synced;
    const std::string target(name);
    if (int e = fs_fault(FsOp::place, target)) return failed(DurableStep::place, e);
    bool replace = !no_replace_;
    // An expected file overrides no_replace_. If the target is still that file, it is replaced; if
    // another file stands there, the commit fails with EEXIST; if nothing does, placing goes on
    // without replacing, so a file that appears meanwhile is refused too.
    if (replaces_only_) {
        const std::optional<FileIdentity> now = file_identity_at(dir_, target);
        if (now && now != replaces_only_) return failed(DurableStep::place, EEXIST);
        replace = now.has_value();
    }
    if (temp_.empty()) {
        if (int error = place_unnamed(target, replace)) return failed(DurableStep::place, error);
        // The descriptor could not close earlier: until it was linked, the file existed only
        // through it.
        fd_.reset();
    } else if (replace) {
        if (::renameat(dir_, temp_.c_str(), dir_, target.c_str()) != 0) return failed(DurableStep::place);
    } else if (int error = rename_no_replace(dir_, temp_, target)) {
        return failed(DurableStep::place, error);
    }
    // Set before the folder sync: if that fails, the file already stands at its target, and the
    // destructor must not treat it as a leftover. An error with step sync_folder therefore means
    // the name is in place but may not survive a crash.
    placed_ = true;
    temp_.clear();
    if (int e = fs_fault(FsOp::sync_folder, target)) return failed(DurableStep::sync_folder, e);
    if (::fsync(dir_) != 0) return failed(DurableStep::sync_folder);
    return {};
}

}  // namespace quill

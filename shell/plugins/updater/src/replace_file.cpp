/*
 * Copies the replacement's bytes into a temporary made beside the installed file and commits that
 * over it. The old file's status is read before anything is written, since its mode is needed
 * later. The replacement itself is only read; removing it is left to the caller.
 */
#include "shell/plugins/updater/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/durable_file.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"

namespace shell::plugins {
namespace fs = std::filesystem;
namespace {

// The default argument is evaluated at each call and takes the current errno; callers that hold a
// code of their own, such as DurableFile's, pass it instead.
std::string os_error(const std::string& what, const std::error_code& ec = quill::errno_code()) {
    return what + ": " + ec.message();
}

quill::Status copy_into(int from, int to) {
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return quill::fail(os_error("cannot read the update"));
        if (n == 0) return {};
        if (auto w = quill::write_all(to, block.data(), static_cast<std::size_t>(n)); !w)
            return quill::fail("cannot write the update: " + quill::io_error_text(w.error()));
    }
}

}  // namespace

quill::Status replace_file_whole(const fs::path& installed, const fs::path& replacement) {
    struct stat old {};
    if (::stat(installed.c_str(), &old) != 0) return quill::fail(os_error("cannot find " + installed.string()));
    if (!S_ISREG(old.st_mode)) return quill::fail(installed.string() + " is not a regular file");
    quill::UniqueFd source(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return quill::fail(os_error("cannot read the update"));

    // Mode 0600 keeps the half-written file to its owner; the final mode follows once the bytes
    // are in.
    auto out = quill::DurableFile::create(installed, {.mode = 0600, .exact_mode = false, .temp_suffix = ".update"});
    if (!out) return quill::fail(os_error("cannot write beside " + installed.string(), out.error().code));
    if (auto s = copy_into(source.get(), out->fd()); !s) return s;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755
    // becomes 0755. fchmod is not subject to the umask, so the bits arrive as they were.
    if (::fchmod(out->fd(), old.st_mode & 07777) != 0) return quill::fail(os_error("cannot set the update's mode"));
    // Once the rename is in place, a folder that cannot be flushed does not undo it.
    if (auto placed = out->commit(); !placed && placed.error().step != quill::DurableStep::sync_folder) {
        if (placed.error().step == quill::DurableStep::sync)
            return quill::fail(os_error("cannot flush the update", placed.error().code));
        return quill::fail(os_error("cannot replace " + installed.string(), placed.error().code));
    }
    return {};
}

}  // namespace shell::plugins

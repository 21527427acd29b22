#include "shell/plugins/updater/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/private_files.hpp"
#include "core/unique_fd.hpp"

namespace shell::plugins {
namespace fs = std::filesystem;
namespace {

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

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

    std::string temp = (installed.parent_path() / ("." + installed.filename().string() + ".update-XXXXXX")).string();
    quill::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out) return quill::fail(os_error("cannot write beside " + installed.string()));
    auto done = [&]() -> quill::Status {
        if (auto s = copy_into(source.get(), out.get()); !s) return s;
        if (::fchmod(out.get(), old.st_mode & 07777) != 0) return quill::fail(os_error("cannot set the update's mode"));
        if (::fsync(out.get()) != 0) return quill::fail(os_error("cannot flush the update"));
        if (::rename(temp.c_str(), installed.c_str()) != 0) return quill::fail(os_error("cannot replace " + installed.string()));
        return {};
    }();
    if (!done) {
        ::unlink(temp.c_str());
        return done;
    }
    // The rename is in place; flushing the folder makes it survive a crash.
    quill::UniqueFd dir(::open(installed.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
}

}  // namespace shell::plugins

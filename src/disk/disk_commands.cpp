/*
 * Climbs from a given path to the nearest folder that exists and asks the system how much room its
 * volume has.
 */
#include "disk/disk_commands.hpp"

#include <sys/statvfs.h>

#include <cstring>
#include <limits>
#include <system_error>

#include "core/io_result.hpp"

namespace quill::disk {
namespace fs = std::filesystem;

Result<std::uint64_t> free_bytes_at(const fs::path& path) {
    const std::string& text = path.native();
    // The system call below takes a C string, which ends at the first nul, so another path would
    // be measured.
    if (text.find('\0') != std::string::npos)
        return fail(std::make_error_code(std::errc::invalid_argument).message() + " (file name contains a nul byte)");
    fs::path at = path;
    for (;;) {
        std::error_code ec;
        if (!at.empty() && fs::is_directory(at, ec)) break;
        // A relative path runs out of parents and "/" is its own parent, so the climb ends either
        // way.
        if (!at.has_parent_path() || at.parent_path() == at) return fail("no such folder");
        at = at.parent_path();
    }
    struct statvfs st {};
    if (statvfs(at.c_str(), &st) != 0) {
        const int err = errno;
        return fail(errno_text(err));
    }
    // f_bavail counts blocks of f_frsize bytes: 1,000 blocks of 4,096 give 4,096,000.
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize),
                               &product))
        return std::numeric_limits<std::uint64_t>::max();
    return product;
}

}  // namespace quill::disk

namespace quill::commands {

CommandResult disk_free_bytes(CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) return fail(path.error());
    return reply_from(disk::free_bytes_at(*path));
}

}  // namespace quill::commands

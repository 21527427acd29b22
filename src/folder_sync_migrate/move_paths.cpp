/*
 * Holds the path, naming, time and hashing helpers that the folder move and the sync listing
 * share. Text paths pass through safe_relative_path first; parent_of and leaf_of then split the
 * result, so that a caller can open the folder and act on the name inside it. modified_time_of and
 * hash_fd supply the values by which a copy is compared with its record.
 */
#include "folder_sync_migrate/move_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/io_result.hpp"
#include "core/panic.hpp"
#include "job_process/utf8_stream.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"

namespace quill::folder_sync_migrate {
namespace fs = std::filesystem;

// Works on the text alone and never looks at the disk, so links are left to the code that opens
// the folders. "a//b/./c/" becomes "a/b/c", while "/a", "./a" and "a/../b" are refused. The result
// has no leading, trailing or doubled slash.
Result<std::string> safe_relative_path(std::string_view text) {
    // Trailing slashes go first, so "///" is reported as empty and not as unsafe.
    std::string_view rest = text;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return fail("empty path");
    const auto unsafe = [&] { return fail("unsafe path: " + std::string(text)); };
    if (rest.front() == '/') return unsafe();

    std::string out;
    bool first = true;
    std::size_t pos = 0;
    // After the last segment pos is one past the size, which ends the loop: for "a/b", pos runs 0,
    // 2, 4 against a size of 3.
    while (pos <= rest.size()) {
        std::size_t end = rest.find('/', pos);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view segment = rest.substr(pos, end - pos);
        pos = end + 1;
        if (segment.empty()) continue;  // repeated separator
        const bool leading = first;
        first = false;
        if (segment == ".") {
            if (leading) return unsafe();
            continue;
        }
        if (segment == ".." || segment.find('\0') != std::string_view::npos) return unsafe();
        if (!out.empty()) out.push_back('/');
        out.append(segment);
    }
    if (out.empty()) return fail("empty path");
    return out;
}

// With only these characters allowed, an id can hold neither a slash nor a dot, and so can't form
// a path of its own.
bool valid_project_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// Parts that are "..", "." or the root are dropped, not resolved: "/a/../b" gives "a/b".
std::string slash_path(const fs::path& path) {
    std::string out;
    for (const auto& part : path) {
        const std::string& s = part.native();
        if (s.empty() || s == "/" || s == "." || s == "..") continue;
        if (!out.empty()) out.push_back('/');
        out.append(decode_utf8_lossy(s));
    }
    return out;
}

// Returns a view into `rel`, which must outlive it. "a/b/c" gives "a/b"; a bare name gives an
// empty view, meaning the root itself.
std::string_view parent_of(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Expects no trailing slash, as safe_relative_path guarantees: "a/" would give an empty name.
std::string_view leaf_of(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string join_rel(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string out(parent);
    out.push_back('/');
    out.append(name);
    return out;
}

// roll_back_folder_move rebuilds this name from the destination's name to delete leftovers, so
// both must keep using the same pattern: "a.md" gives ".a.md.quillmark-migrate".
std::string move_temp_name(std::string_view name) {
    return "." + (name.empty() ? std::string("file") : decode_utf8_lossy(name)) + ".quillmark-migrate";
}

fs::path move_temp_path(const fs::path& dest) {
    return dest.parent_path() / move_temp_name(dest.filename().native());
}

// MTime holds unsigned seconds, so a time before 1970 can't be expressed and yields nothing.
std::optional<MTime> modified_time_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
    return MTime{static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Hashes from the descriptor's current position to the end and leaves it there. `buffer` must not
// be empty: a read of zero bytes returns 0, which the loop takes for the end of the file.
IoResult<FileHash> hash_fd(int fd, std::span<std::byte> buffer) {
    Sha256 sha;
    FileHash out;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // An interrupted read delivered no data, so it can be repeated without skipping or
            // doubling bytes.
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        if (n == 0) break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        out.bytes += static_cast<std::uint64_t>(n);
    }
    out.hex = sha.hex_digest();
    return out;
}

IoResult<FileHash> hash_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_code());
    std::vector<std::byte> buffer(k_block_size);
    return hash_fd(fd.get(), buffer);
}

std::string labelled(std::string_view label, const std::error_code& ec) {
    return std::string(label) + ": " + io_error_text(ec);
}

std::string labelled_errno(std::string_view label, int error) {
    return labelled(label, errno_code(error));
}

}  // namespace quill::folder_sync_migrate

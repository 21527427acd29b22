/*
 * Stores, lists, reads back and deletes work files. A begin makes one new folder with one file in
 * it and hands out both paths. Scan, read and end take such a path from the page and pass it
 * through resolve_round_trip_file before using it, so links and ".." are gone when it is compared
 * with the root. A read checks the place again on the open descriptor, because the tree can change
 * between resolving and opening.
 */
#include "round_trip/work_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/dir_stream.hpp"
#include "core/huge_pages.hpp"
#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/remove_tree.hpp"
#include "core/stale_folders.hpp"
#include "core/unique_fd.hpp"
#include "job_process/utf8_stream.hpp"
#include "round_trip/kinds.hpp"
#include "round_trip/work_names.hpp"

namespace quill::round_trip {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_not_round_trip_file = "that path is not a round-trip file";
constexpr std::string_view k_not_round_trip_folder = "that is not a round-trip folder";

std::uint64_t nanoseconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives 0 rather than a huge number from the unsigned cast.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    // Cut to whole milliseconds, not rounded: 5 s and 1'999'999 ns give 5001.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// The real path of an open descriptor.
Result<fs::path> held_path(int fd) {
    std::error_code ec;
    // The kernel answers with the file's present path, so a move made after the open shows up
    // here.
    fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return fail(io_error_text(ec));
    return p;
}

// Compares whole components, not text: the root /a/rt holds /a/rt/x, but neither /a/rt-old/x nor
// /a/rt itself. Both paths must be canonical, since ".." would be compared like an ordinary name.
bool strictly_inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return p != path.end();
}

// A zeroed buffer of `size` bytes. A large one is asked for in huge pages
// (2 MiB, where the system gives them on request): filling it then takes
// 512 times fewer page faults, which cost far more than the copy itself.
Bytes zeroed_buffer(std::size_t size) {
    Bytes bytes;
    bytes.reserve(size);
    // A block this large is a mapping of its own (glibc maps any past
    // 32 MiB); were it not, the advice would only cover heap it holds.
    if (size >= (64u << 20)) advise_huge_pages(bytes.data(), size);
    // The zeroing is the first write to the pages, so it must come after the advice; pages already
    // touched would have been handed out in the small size.
    bytes.resize(size);
    return bytes;
}

Status write_whole(const fs::path& path, std::span<const std::uint8_t> body) {
    // A link at this name makes the open fail instead of sending the bytes to its target.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(errno_text());
    if (auto w = write_all(fd.get(), reinterpret_cast<const char*>(body.data()), body.size()); !w)
        return fail(io_error_text(w.error()));
    return {};
}

}  // namespace

Result<fs::path> round_trip_root(const shell::AppHandle& app) {
    const fs::path& local = app.dirs().local_data;
    if (local.empty()) return fail("no local data folder");
    return local / "round-trip";
}

Result<fs::path> resolve_round_trip_file(const fs::path& root, std::string_view path) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(io_error_text(ec));
    // Each component must exist, so a deleted file fails here. A link is judged by its target: one
    // inside the root that points outside is refused below.
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec || path.empty()) return fail("that file is not there any more");
    if (!strictly_inside(canonical_root, canonical)) return fail(std::string(k_not_round_trip_file));
    return canonical;
}

Status check_work_file_size(std::uint64_t size) {
    if (size == 0) return fail("the file was empty");
    if (size > k_max_work_file_bytes) return fail("the file is too large");
    return {};
}

void remove_stale_work_folders(const fs::path& root, std::chrono::system_clock::time_point now) {
    sweep_stale_entries(root, k_work_folder_prefix, k_work_folder_max_age, now);
}

Result<Begun> begin_round_trip(const fs::path& root, std::span<const std::uint8_t> body, std::string_view decoded_name) {
    // The refusals that need no disk come first, so a bad size or name leaves neither a root nor a
    // folder behind.
    if (auto size = check_work_file_size(body.size()); !size) return fail(std::move(size.error()));
    auto name = work_file_name(decoded_name);
    if (!name) return fail(std::move(name.error()));

    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(io_error_text(ec));
    remove_stale_work_folders(root, std::chrono::system_clock::now());

    const fs::path dir = root / (std::string(k_work_folder_prefix) + std::to_string(nanoseconds_now()));
    // Unlike create_directories, mkdir fails when the folder exists, which keeps two begins that
    // read the same nanosecond out of one folder.
    if (::mkdir(dir.c_str(), 0777) != 0) return fail(errno_text());
    const fs::path file = dir / *name;
    if (auto w = write_whole(file, body); !w) {
        // The folder is new and holds at most the broken file.
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
        // The error text was taken inside write_whole, so the errno of the two clean-up calls
        // can't replace it.
        return fail(std::move(w.error()));
    }
    return Begun{path_text(dir), path_text(file)};
}

Result<std::vector<WorkFile>> scan_work_folder(const fs::path& root, std::string_view dir) {
    auto folder = resolve_round_trip_file(root, dir);
    if (!folder) return fail(std::move(folder.error()));
    UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        // The resolve accepts files as well as folders; a work file's own path gets this far and
        // is turned away here.
        if (errno == ENOTDIR) return fail(std::string(k_not_round_trip_folder));
        return fail(errno_text());
    }
    const DirStream listing = open_dir_stream(fd);
    if (!listing) return fail(errno_text());

    std::vector<WorkFile> files;
    while (const dirent* e = ::readdir(listing.get())) {
        const std::string raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        const std::string name = decode_utf8_lossy(raw);
        if (name.starts_with('.') || name.starts_with("~$") || !is_round_trip_kind(name)) continue;
        struct stat st {};
        // Looks the entry up by its raw bytes, because a name repaired with U+FFFD would match
        // nothing on disk. Links, folders and entries that vanished since the listing are skipped
        // without failing the scan.
        if (::fstatat(::dirfd(listing.get()), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({name, path_text(*folder / raw), static_cast<std::uint64_t>(st.st_size), modified_ms(st)});
    }
    std::ranges::sort(files, [](const WorkFile& a, const WorkFile& b) {
        // The name settles equal times, so the result does not depend on the order readdir gives.
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.name < b.name;
    });
    return files;
}

Result<Bytes> read_work_file(const fs::path& root, std::string_view path) {
    auto file = resolve_round_trip_file(root, path);
    if (!file) return fail(std::move(file.error()));
    if (!is_round_trip_kind(file->native())) return fail("that kind of file can't be brought back");

    // Opened without following a link planted after the resolve, and checked
    // once more where it really is.
    UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        if (errno == ELOOP) return fail(std::string(k_not_round_trip_file));
        return fail(errno_text());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text());
    // O_NONBLOCK lets a FIFO open without waiting for a writer, so it reaches this test and is
    // refused instead of hanging the read.
    if (!S_ISREG(st.st_mode)) return fail("that is not a file");
    auto held = held_path(fd.get());
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    // O_NOFOLLOW covers only the last component; a parent folder swapped for a link is caught by
    // the descriptor's own path.
    if (!held || ec || !strictly_inside(canonical_root, *held)) return fail(std::string(k_not_round_trip_file));
    // Tested before the buffer is allocated. An empty file passes, unlike in a begin, and comes
    // back as no bytes.
    if (static_cast<std::uint64_t>(st.st_size) > k_max_work_file_bytes)
        return fail("the saved file is too large to bring back");

    Bytes bytes = zeroed_buffer(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    auto read_some = [&](std::uint8_t* into, std::size_t room) -> Result<std::size_t> {
        for (;;) {
            const ssize_t n = ::read(fd.get(), into, room);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(errno_text());
        }
    };
    // Reads until the file ends, not just to the size from fstat. If that was 10 and 12 bytes are
    // there now, 10 fill the buffer and 2 are appended; if only 7 are left, the last resize cuts
    // the buffer to 7.
    for (;;) {
        if (got < bytes.size()) {
            auto n = read_some(bytes.data() + got, bytes.size() - got);
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) break;
            got += *n;
            continue;
        }
        // At the size seen by the stat: the file may have grown since.
        std::uint8_t more[65536];
        auto n = read_some(more, sizeof more);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        // The earlier limit covered only the size at the fstat, so growth is held to it here.
        if (got + *n > k_max_work_file_bytes) return fail("the saved file is too large to bring back");
        bytes.insert(bytes.end(), more, more + *n);
        got += *n;
    }
    bytes.resize(got);
    return bytes;
}

Status end_round_trip(const fs::path& root, std::string_view dir) {
    auto folder = resolve_round_trip_file(root, dir);
    if (!folder) return fail(std::move(folder.error()));
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(io_error_text(ec));
    // Only a direct child of the root may be deleted: root/rt-5 passes, while root/rt-5/sub is
    // refused.
    if (folder->parent_path() != canonical_root) return fail(std::string(k_not_round_trip_folder));

    UniqueFd root_fd(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return fail(errno_text());
    // A set error code counts as true, so this branch is the failure.
    if (auto removed = remove_folder_at(root_fd.get(), folder->filename().c_str())) return fail(io_error_text(removed));
    return {};
}

}  // namespace quill::round_trip

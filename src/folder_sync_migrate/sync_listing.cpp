/*
 * Lists the regular files below chosen prefixes of a root, with size and modification time. The
 * prefixes are all checked before the disk is touched, then each is walked recursively through
 * folder descriptors. Whatever can't be opened or read is left out silently, so a missing root
 * gives an empty list and not an error.
 */
#include "folder_sync_migrate/sync_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/dir_stream.hpp"
#include "core/unique_fd.hpp"
#include "folder_sync_migrate/beneath.hpp"
#include "folder_sync_migrate/move_paths.hpp"
#include "job_process/utf8_stream.hpp"

namespace quill::folder_sync_migrate {
namespace fs = std::filesystem;

namespace {

// 5 s and 250,999,999 ns give 5250, the rest being cut off. 0 stands for a time that
// modified_time_of can't express.
std::uint64_t mtime_ms(const struct stat& st) {
    auto t = modified_time_of(st);
    if (!t) return 0;
    return t->seconds * 1000 + t->nanoseconds / 1'000'000;
}

// `dir` is the folder that holds `name`; `rel` is the path of `name` below
// the root in slash form.
void walk_sync_files(int dir, const std::string& name, const std::string& rel, std::vector<ListedFile>& out) {
    struct stat st{};
    // Looks at a link itself, not its target; a link is then neither a file nor a folder and is
    // skipped.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(st.st_mode)) {
        out.push_back({rel, static_cast<std::uint64_t>(st.st_size), mtime_ms(st)});
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    // The entry may be swapped after the fstatat, so the open insists again on a real folder that
    // is no link.
    UniqueFd opened(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return;
    const DirStream stream = open_dir_stream(opened);
    if (!stream) return;
    const int fd = ::dirfd(stream.get());
    while (dirent* e = ::readdir(stream.get())) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        // The raw name opens the entry, while the decoded one only goes into the reported path.
        walk_sync_files(fd, entry, rel + "/" + decode_utf8_lossy(entry), out);
    }
}

}  // namespace

Result<std::vector<ListedFile>> list_sync_files(const fs::path& root, const std::vector<std::string>& prefixes) {
    std::vector<std::string> rels;
    rels.reserve(prefixes.size());
    for (const auto& prefix : prefixes) {
        auto rel = safe_relative_path(prefix);
        if (!rel) return fail(rel.error());
        rels.push_back(std::move(*rel));
    }
    std::vector<ListedFile> out;
    if (auto anchor = open_anchor(root)) {
        for (const auto& rel : rels) {
            auto parent = open_dir_beneath(anchor->get(), parent_of(rel));
            if (!parent) continue;
            walk_sync_files(parent->get(), std::string(leaf_of(rel)), rel, out);
        }
    }
    // Overlapping prefixes such as "a" and "a/b" find the same file twice. unique drops only
    // neighbours, so the sort must come first.
    std::sort(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) { return a.rel < b.rel; });
    out.erase(std::unique(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) { return a.rel == b.rel; }),
              out.end());
    return out;
}

}  // namespace quill::folder_sync_migrate

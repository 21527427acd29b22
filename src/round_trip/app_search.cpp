/*
 * Finds installed editors by walking program folders and matching file names against the requested
 * patterns. The requests are first cut down to known pairs, then one walk gathers candidates for
 * all of them, and last each request picks its best candidate that passes check_round_trip_app.
 * One budget runs through the folders in order, so early folders are served first. The programs
 * found are put in the allowed set before they are returned.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "job_process/utf8_stream.hpp"
#include "round_trip/app_table.hpp"
#include "round_trip/apps.hpp"

namespace quill::round_trip {
namespace fs = std::filesystem;

namespace {

struct Candidate {
    fs::path path;
    std::string name;
};

// Lists `folder`, entering sub-folders while `depth` allows; every entry
// costs one unit of `budget`. Returns false once the budget is spent.
// Whether a file name could match any requested pattern; only those are
// kept as candidates (the walk still lists, and pays for, every entry).
using NameFilter = std::function<bool(std::string_view)>;

bool walk_app_folder(const fs::path& folder, unsigned depth, std::size_t& budget, const NameFilter& wanted,
                     std::vector<Candidate>& out) {
    DIR* dir = ::opendir(folder.c_str());
    // A folder that is absent or can't be read counts as empty; returning false would end the
    // whole search.
    if (!dir) return true;
    bool more = true;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (budget == 0) {
            more = false;
            break;
        }
        // Charged before the entry is examined, so hidden, unmatched and unreadable entries cost a
        // unit too.
        --budget;
        bool is_folder = false;
        bool is_link = e->d_type == DT_LNK;
        // Some file systems leave the type unknown, so it is asked for without following links,
        // which keeps links recognisable for the next step.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_folder = S_ISDIR(st.st_mode);
            is_link = S_ISLNK(st.st_mode);
        } else {
            is_folder = e->d_type == DT_DIR;
        }
        // A link to a folder is treated as a folder. A dangling link stays a candidate if its name
        // is wanted, and check_round_trip_app turns it down later. Link cycles end because depth
        // shrinks at each level.
        if (is_link) {
            struct stat st {};
            is_folder = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_folder) {
            if (depth > 0 && !name.starts_with('.') && !walk_app_folder(folder / e->d_name, depth - 1, budget, wanted, out)) {
                more = false;
                // Leaves by break, not return, so that closedir still runs at every level of the
                // recursion.
                break;
            }
            continue;
        }
        // The name is copied because the view points into the directory entry, which the next
        // readdir may overwrite.
        if (wanted(name)) out.push_back({folder / e->d_name, std::string(name)});
    }
    ::closedir(dir);
    return more;
}

}  // namespace

std::vector<SearchFolder> default_app_search_folders() {
    std::vector<SearchFolder> folders = {
        {"/usr/bin", 0}, {"/usr/local/bin", 0}, {"/snap/bin", 0}, {"/var/lib/flatpak/exports/bin", 0}};
    if (const char* home = std::getenv("HOME")) {
        folders.push_back({fs::path(home) / ".local/bin", 0});
        folders.push_back({fs::path(home) / ".local/share/flatpak/exports/bin", 0});
    }
    // Depth 3 reaches /opt/a/b/c/program. This deepest walk comes last, so if it spends the budget
    // the flat folders have already been listed.
    folders.push_back({"/opt", 3});
    return folders;
}

std::vector<FoundApp> find_round_trip_apps(const std::vector<AppPattern>& patterns,
                                           const std::vector<SearchFolder>& folders, std::size_t budget) {
    std::vector<AppPattern> kept;
    for (const auto& request : patterns) {
        // Patterns are dropped one by one: a request for "gimp" with "gimp" and "*" keeps only
        // "gimp", and a request left with none disappears from the result.
        AppPattern k{request.id, {}};
        for (const auto& p : request.patterns)
            if (is_known_app_pair(request.id, p)) k.patterns.push_back(p);
        if (!k.patterns.empty()) kept.push_back(std::move(k));
    }
    if (kept.empty()) return {};

    const NameFilter wanted = [&](std::string_view name) {
        for (const auto& request : kept)
            for (const auto& p : request.patterns)
                if (match_app_pattern(p, name)) return true;
        return false;
    };
    std::vector<Candidate> candidates;
    for (const auto& folder : folders)
        if (!walk_app_folder(folder.path, folder.depth, budget, wanted, candidates)) break;

    std::vector<FoundApp> found;
    for (const auto& request : kept) {
        const Candidate* best = nullptr;
        for (const auto& c : candidates) {
            const bool matches = std::ranges::any_of(request.patterns,
                                                     [&](const std::string& p) { return match_app_pattern(p, c.name); });
            // The cheap text comparison comes before the check, which touches the file system.
            // Given /usr/bin/gimp and then /usr/local/bin/gimp, the second is greater ("l" after
            // "b") and replaces the first if it passes; in the other order /usr/bin/gimp is
            // skipped unchecked.
            if (!matches || (best && c.path.native() <= best->path.native())) continue;
            if (check_round_trip_app(c.path.native())) best = &c;
        }
        if (best) found.push_back({request.id, path_text(best->path), program_stem(best->path)});
    }
    for (const auto& app : found) allow_app(app.path);
    return found;
}

}  // namespace quill::round_trip

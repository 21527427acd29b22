#include "folder_sync_migrate/move_finish.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/private_files.hpp"
#include "folder_sync_migrate/beneath.hpp"
#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_paths.hpp"

namespace quill::folder_sync_migrate {
namespace fs = std::filesystem;

namespace {

// A recorded path's folder below an anchor (reached without links; valid
// until the next lookup in the same BeneathDirs) and its name there.
struct Place {
    int dir = -1;
    std::string name;
};

// A folder of the marker that is no longer there (or no longer a folder, or
// behind a link, which is out of reach by design) holds nothing of the move;
// any other failure to open it may hide files the move still owns.
bool gone(const std::error_code& ec) {
    const int e = ec.value();
    return e == ENOENT || e == ENOTDIR || e == ELOOP;
}

// Where a recorded path lies below an anchor: its folder (reached without
// links) and its name. `unreachable` (when given) is set to the error of a
// folder that exists but cannot be opened.
std::optional<Place> place_of(BeneathDirs& dirs, const std::string& text,
                              std::optional<std::error_code>* unreachable = nullptr) {
    auto rel = safe_relative_path(text);
    if (!rel) return std::nullopt;
    auto dir = dirs.dir(parent_of(*rel));
    if (!dir) {
        if (unreachable && !gone(dir.error())) *unreachable = dir.error();
        return std::nullopt;
    }
    return Place{*dir, std::string(leaf_of(*rel))};
}

std::optional<struct stat> regular_file(const Place& place) {
    auto st = stat_entry(place.dir, place.name);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return *st;
}

// Removes the empty folders `rels` below `anchor` in the given order;
// every failure is ignored.
template <class It>
void remove_empty_dirs(int anchor, It begin, It end) {
    for (auto it = begin; it != end; ++it) {
        auto rel = safe_relative_path(*it);
        if (!rel) continue;
        auto dir = open_dir_beneath(anchor, parent_of(*rel));
        if (!dir) continue;
        (void)remove_at(dir->get(), std::string(leaf_of(*rel)), FsOp::remove_dir, *rel);
    }
}

std::string kept_unfinished(std::string_view label, std::string_view rel, const std::error_code& ec) {
    return std::string(label) + ": can't open the folder of " + std::string(rel) + ": " + io_error_text(ec) +
           "; the move stays unfinished";
}

std::string copy_gone(std::string_view rel) {
    return "the copy of " + std::string(rel) +
           " in the new folder is missing or has changed, so its original stays; the move stays unfinished";
}

// The identity of a destination once it was found to be the item's copy:
// while it still reads the same, the bytes are not hashed again.
struct Verified {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
    bool same_as(const struct stat& st) const {
        return st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
               st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_ctim.tv_sec == ctime.tv_sec &&
               st.st_ctim.tv_nsec == ctime.tv_nsec;
    }
};

// Whether an item's copy still stands in the new folder as the copy phase
// left it: a regular file at its destination with the recorded size, and the
// recorded modification time (which the copy gave it). A destination the move
// did not write (an identical file), one whose time the file system keeps
// more coarsely, or one without a recorded time, must still hash to the
// recorded hash instead.
class CopyChecker {
public:
    explicit CopyChecker(int to) : dirs_(to) {}

    bool in_place(const MarkerItem& mi) {
        if (!mi.dest_rel) return false;
        auto place = place_of(dirs_, *mi.dest_rel);
        if (!place) return false;
        auto st = regular_file(*place);
        if (!st || static_cast<std::uint64_t>(st->st_size) != mi.size) return false;
        auto known = verified_.find(&mi);
        if (known != verified_.end() && known->second.same_as(*st)) return true;
        const bool time_fits = mi.outcome == ItemOutcome::copied && mi.mtime && modified_time_of(*st) == mi.mtime;
        if (!time_fits && !hash_fits(mi, *place)) return false;
        verified_[&mi] = Verified{st->st_dev, st->st_ino, st->st_size, st->st_mtim, st->st_ctim};
        return true;
    }

    BeneathDirs& dirs() { return dirs_; }

private:
    bool hash_fits(const MarkerItem& mi, const Place& place) {
        if (!mi.hash) return false;
        auto fd = open_file_at(place.dir, place.name);
        if (!fd) return false;
        if (buffer_.empty()) buffer_.resize(k_block_size);
        auto h = hash_fd(fd->get(), buffer_);
        return h && h->bytes == mi.size && h->hex == *mi.hash;
    }

    BeneathDirs dirs_;
    std::vector<std::byte> buffer_;
    std::map<const MarkerItem*, Verified> verified_;
};

enum class Verdict { none, kept, changed, remove };

// An original as it was when its removal was decided. Verifying the copies
// can take minutes (whole files are hashed), so each original is looked at
// again right before its own removal: one edited or replaced meanwhile stays.
struct Decided {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::optional<MTime> mtime;

    static Decided of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, modified_time_of(st)}; }
    bool same_as(const struct stat& st) const {
        return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
               modified_time_of(st) == mtime;
    }
};

std::string changed_meanwhile(const std::vector<std::string>& rels) {
    std::string list;
    for (const auto& rel : rels) list += (list.empty() ? "" : ", ") + rel;
    return (rels.size() == 1 ? "the original of " + list + " changed during the commit, so it stays"
                             : "the originals of " + list + " changed during the commit, so they stay") +
           "; the move stays unfinished";
}

// The old file of an item whose `rel` passed the path rule, as it is now.
std::optional<struct stat> old_file(BeneathDirs& dirs, const MarkerItem& mi, const std::string& name) {
    auto dir = dirs.dir(parent_of(*safe_relative_path(mi.item.rel)));
    if (!dir) return std::nullopt;
    auto st = stat_entry(*dir, name);
    if (!st) return std::nullopt;
    return *st;
}

}  // namespace

Result<CommitReport> commit_folder_move(const fs::path& marker_dir, std::string_view project_id) {
    auto read = read_move_marker(marker_dir, project_id);
    if (!read) return fail(read.error());
    CommitReport report;
    if (!*read) return report;
    Marker& marker = **read;
    if (marker.phase == MovePhase::copying) return fail("the copy did not finish; it can only be undone");

    auto from = open_anchor(marker.from);
    if (!from && !gone(from.error()))
        return fail(labelled("remove old copy", from.error()) + "; the move stays unfinished");

    // What happens to each old file, decided before anything is removed.
    std::vector<Verdict> verdicts(marker.items.size(), Verdict::none);
    std::vector<std::string> names(marker.items.size());  // the old files' names in their folders
    std::vector<Decided> decided(marker.items.size());
    std::optional<std::string> unreachable;
    std::optional<BeneathDirs> from_dirs;
    if (from) from_dirs.emplace(from->get());
    bool removing_any = false;
    for (std::size_t i = 0; from && i < marker.items.size(); ++i) {
        const MarkerItem& mi = marker.items[i];
        std::optional<std::error_code> error;
        auto place = place_of(*from_dirs, mi.item.rel, &error);
        if (!place) {
            if (error && !unreachable) unreachable = kept_unfinished("remove old copy", mi.item.rel, *error);
            continue;
        }
        auto st = regular_file(*place);
        if (!st) continue;
        Verdict& v = verdicts[i];
        if (mi.outcome == ItemOutcome::copied || mi.outcome == ItemOutcome::identical) {
            if (!mi.item.remove_after) v = Verdict::kept;
            else if (static_cast<std::uint64_t>(st->st_size) != mi.size) v = Verdict::changed;
            else if (modified_time_of(*st) != mi.mtime) v = Verdict::changed;
            else v = Verdict::remove;
        } else if (mi.item.remove_after && mi.outcome == ItemOutcome::skipped && mi.item.disposable) {
            v = Verdict::remove;
        } else {
            v = Verdict::kept;
        }
        names[i] = std::move(place->name);
        decided[i] = Decided::of(*st);
        removing_any = removing_any || v == Verdict::remove;
    }

    // No old file goes unless its copy is still in the new folder.
    std::optional<Fd> to;
    std::optional<CopyChecker> copies;
    if (removing_any) {
        auto opened = open_anchor(marker.to);
        if (!opened)
            return fail("the new folder can't be opened: " + io_error_text(opened.error()) +
                        "; no old copy was removed");
        to.emplace(std::move(*opened));
        copies.emplace(to->get());
        // The new copies, by identity: with nested folders one of them may
        // sit where an old file is looked for.
        std::set<std::pair<dev_t, ino_t>> new_copies;
        for (const auto& mi : marker.items) {
            if (!mi.dest_rel) continue;
            auto place = place_of(copies->dirs(), *mi.dest_rel);
            if (!place) continue;
            if (auto st = regular_file(*place)) new_copies.emplace(st->st_dev, st->st_ino);
        }
        for (std::size_t i = 0; i < marker.items.size(); ++i) {
            if (verdicts[i] != Verdict::remove) continue;
            const MarkerItem& mi = marker.items[i];
            if (auto old = old_file(*from_dirs, mi, names[i]); old && new_copies.count({old->st_dev, old->st_ino})) {
                verdicts[i] = Verdict::kept;
                continue;
            }
            if (mi.outcome != ItemOutcome::skipped && !copies->in_place(mi)) return fail(copy_gone(mi.item.rel));
        }
    }
    for (std::size_t i = 0; i < marker.items.size(); ++i) {
        if (verdicts[i] == Verdict::kept) report.kept.push_back(marker.items[i].item.rel);
        if (verdicts[i] == Verdict::changed) report.changed.push_back(marker.items[i].item.rel);
    }

    if (marker.phase == MovePhase::copied) {
        marker.phase = MovePhase::removing;
        if (auto s = write_move_marker(marker_dir, marker); !s) return fail(s.error());
    }
    std::vector<std::string> changed_meanwhile_rels;
    for (std::size_t i = 0; i < marker.items.size(); ++i) {
        if (verdicts[i] != Verdict::remove) continue;
        const MarkerItem& mi = marker.items[i];
        // Looked at once more right before the removal.
        if (mi.outcome != ItemOutcome::skipped && !copies->in_place(mi)) return fail(copy_gone(mi.item.rel));
        auto dir = from_dirs->dir(parent_of(*safe_relative_path(mi.item.rel)));
        if (!dir) {
            if (!gone(dir.error())) return fail(kept_unfinished("remove old copy", mi.item.rel, dir.error()));
            continue;
        }
        if (mi.outcome != ItemOutcome::skipped) {
            auto now = stat_entry(*dir, names[i]);
            if (!now) {
                if (now.error() == std::errc::no_such_file_or_directory) continue;
                return fail(labelled("remove old copy", now.error()));
            }
            if (!decided[i].same_as(*now)) {
                changed_meanwhile_rels.push_back(mi.item.rel);
                continue;
            }
        }
        int e = remove_at(*dir, names[i], FsOp::remove_file, mi.item.rel);
        if (e == 0) report.removed += 1;
        else if (e != ENOENT) return fail(labelled_errno("remove old copy", e));
    }
    if (from) remove_empty_dirs(from->get(), marker.prune_dirs.begin(), marker.prune_dirs.end());

    // The marker stays: the next commit finds these originals changed and
    // reports them with the rest.
    if (!changed_meanwhile_rels.empty()) return fail(changed_meanwhile(changed_meanwhile_rels));
    if (unreachable) return fail(*unreachable);
    if (auto s = remove_move_marker(marker_dir, project_id); !s) return fail(s.error());
    return report;
}

Status roll_back_folder_move_by_id(const fs::path& marker_dir, std::string_view project_id) {
    auto read = read_move_marker(marker_dir, project_id);
    if (!read) return fail(read.error());
    if (!*read) return {};
    return roll_back_folder_move(marker_dir, **read);
}

Status roll_back_folder_move(const fs::path& marker_dir, const Marker& marker, PendingCopies pending) {
    if (marker.phase == MovePhase::removing)
        return fail("old copies are already being removed; the move can only be finished");

    auto to = open_anchor(marker.to);
    if (!to && to.error() != std::errc::no_such_file_or_directory) return fail(labelled("undo copy", to.error()));
    std::optional<std::string> unreachable;
    if (to) {
        std::optional<Fd> from;
        std::optional<BeneathDirs> from_dirs;
        if (pending == PendingCopies::check) {
            if (auto f = open_anchor(marker.from)) {
                from.emplace(std::move(*f));
                from_dirs.emplace(from->get());
            }
        }
        // Whether the pending destination at `place` is still the copy of
        // its source: same size and, when the source has one, the same time.
        auto still_ours = [&](const MarkerItem& mi, const Place& place) {
            if (pending == PendingCopies::ours) return true;
            auto dest = regular_file(place);
            if (!dest || !from_dirs) return false;
            auto src_place = place_of(*from_dirs, mi.item.rel);
            if (!src_place) return false;
            auto src = regular_file(*src_place);
            if (!src || src->st_size != dest->st_size) return false;
            auto src_time = modified_time_of(*src);
            return !src_time || src_time == modified_time_of(*dest);
        };

        BeneathDirs dirs(to->get());
        std::vector<std::byte> buffer;
        for (const auto& mi : marker.items) {
            if (!mi.dest_rel) continue;
            std::optional<std::error_code> error;
            auto place = place_of(dirs, *mi.dest_rel, &error);
            if (!place) {
                if (error && !unreachable) unreachable = kept_unfinished("undo copy", *mi.dest_rel, *error);
                continue;
            }
            (void)remove_at(place->dir, move_temp_name(place->name), FsOp::remove_file, *mi.dest_rel);
            if (!mi.created) continue;

            bool remove = false;
            if (mi.outcome == ItemOutcome::pending) {
                remove = still_ours(mi, *place);
            } else if (mi.outcome == ItemOutcome::copied && mi.hash) {
                if (auto fd = open_file_at(place->dir, place->name)) {
                    if (buffer.empty()) buffer.resize(k_block_size);
                    auto h = hash_fd(fd->get(), buffer);
                    remove = h && h->hex == *mi.hash;
                }
            }
            if (!remove) continue;
            int e = remove_at(place->dir, place->name, FsOp::remove_file, *mi.dest_rel);
            if (e != 0 && e != ENOENT) return fail(labelled_errno("undo copy", e));
        }
        remove_empty_dirs(to->get(), marker.created_dirs.rbegin(), marker.created_dirs.rend());
    }
    // Copies may remain in a folder that could not be opened: the marker
    // stays as their record, for a later rollback.
    if (unreachable) return fail(*unreachable);
    return remove_move_marker(marker_dir, marker.project_id);
}

}  // namespace quill::folder_sync_migrate

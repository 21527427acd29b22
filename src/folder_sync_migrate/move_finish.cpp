#include "folder_sync_migrate/move_finish.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "folder_sync_migrate/beneath.hpp"
#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_paths.hpp"

namespace quill::folder_sync {
namespace fs = std::filesystem;

namespace {

// Where a recorded path lies below an anchor: its folder (reached without
// links) and its name.
struct Place {
    int dir = -1;
    std::string name;
};

std::optional<Place> place_of(BeneathDirs& dirs, const std::string& text) {
    auto rel = safe_relative_path(text);
    if (!rel) return std::nullopt;
    auto dir = dirs.dir(parent_of(*rel));
    if (!dir) return std::nullopt;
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

}  // namespace

Result<CommitReport> commit_folder_move(const fs::path& marker_dir, std::string_view project_id) {
    auto read = read_move_marker(marker_dir, project_id);
    if (!read) return fail(read.error());
    CommitReport report;
    if (!*read) return report;
    Marker& marker = **read;
    if (marker.phase == MovePhase::copying) return fail("the copy did not finish; it can only be undone");
    if (marker.phase == MovePhase::copied) {
        marker.phase = MovePhase::removing;
        if (auto s = write_move_marker(marker_dir, marker); !s) return fail(s.error());
    }

    // The new copies, by identity: with nested folders one of them may sit
    // where an old file is looked for.
    std::set<std::pair<dev_t, ino_t>> new_copies;
    if (auto to = open_anchor(marker.to)) {
        BeneathDirs dirs(to->get());
        for (const auto& mi : marker.items) {
            if (!mi.dest_rel) continue;
            auto place = place_of(dirs, *mi.dest_rel);
            if (!place) continue;
            if (auto st = regular_file(*place)) new_copies.emplace(st->st_dev, st->st_ino);
        }
    }

    auto from = open_anchor(marker.from);
    if (from) {
        BeneathDirs dirs(from->get());
        for (const auto& mi : marker.items) {
            auto place = place_of(dirs, mi.item.rel);
            if (!place) continue;
            auto st = regular_file(*place);
            if (!st) continue;

            bool remove = false;
            if (mi.outcome == ItemOutcome::copied || mi.outcome == ItemOutcome::identical) {
                if (!mi.item.remove_after) report.kept.push_back(mi.item.rel);
                else if (static_cast<std::uint64_t>(st->st_size) != mi.size) report.changed.push_back(mi.item.rel);
                else if (modified_time_of(*st) != mi.mtime) report.changed.push_back(mi.item.rel);
                else remove = true;
            } else if (mi.item.remove_after && mi.outcome == ItemOutcome::skipped && mi.item.disposable) {
                remove = true;
            } else {
                report.kept.push_back(mi.item.rel);
            }
            if (!remove) continue;
            if (new_copies.count({st->st_dev, st->st_ino})) {
                report.kept.push_back(mi.item.rel);
                continue;
            }
            int e = remove_at(place->dir, place->name, FsOp::remove_file, mi.item.rel);
            if (e == 0) report.removed += 1;
            else if (e != ENOENT) return fail(labelled_errno("remove old copy", e));
        }
        remove_empty_dirs(from->get(), marker.prune_dirs.begin(), marker.prune_dirs.end());
    }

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
            auto place = place_of(dirs, *mi.dest_rel);
            if (!place) continue;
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
    return remove_move_marker(marker_dir, marker.project_id);
}

}  // namespace quill::folder_sync

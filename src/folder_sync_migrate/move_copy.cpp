/*
 * Copies the files of a folder move into the new folder in groups, recording each group's
 * destinations in a marker on disk before its copies are written. The entry point checks the
 * request, writes a first marker and hands over to one object, which plans items in order and
 * carries out the open group when it is large enough or when the next item depends on it. A group
 * then goes through marker, folders, temporaries, flush, rename and re-read, in that order.
 * Planned state lives in the group and lasting state in the marker, while flags for placed files
 * are shared with the caller, whose rollback needs them.
 */
#include "folder_sync_migrate/move_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/private_files.hpp"
#include "core/time.hpp"
#include "folder_sync_migrate/beneath.hpp"
#include "folder_sync_migrate/folder_checks.hpp"
#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_finish.hpp"
#include "folder_sync_migrate/move_paths.hpp"
#include "job_process/utf8_stream.hpp"

namespace quill::folder_sync_migrate {
namespace fs = std::filesystem;

namespace {

using Failure = std::string;

// ----- free names ------------------------------------------------------------

std::pair<std::string, std::string> split_extension(std::string_view name) {
    // Splits at the last dot, which stays with the extension: "a.tar.gz" gives "a.tar" and ".gz".
    // A dot in first position starts no extension, so ".profile" is all stem.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// `taken` says whether a candidate is spoken for although nothing is on disk
// yet; it may also stop the search (returns none) by answering `stop`.
enum class Claim { free, taken, stop };

// Returns the first numbered name that is neither spoken for nor on disk: "photo.jpg" gives "photo
// (2).jpg", then "photo (3).jpg". `claimed` is asked before the disk and may be empty. None comes
// back only when it answers `stop`.
std::optional<std::string> find_free_name(int dir, std::string_view name,
                                          const std::function<Claim(const std::string&)>& claimed) {
    const auto [stem, ext] = split_extension(name);
    for (int n = 2; n <= 999; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        const Claim c = claimed ? claimed(candidate) : Claim::free;
        if (c == Claim::stop) return std::nullopt;
        if (c == Claim::free && !exists_following(dir, candidate)) return candidate;
    }
    // Reached once all 998 numbers, 2 to 999, are in use; the value of now_ms() then takes the
    // number's place.
    return stem + "-" + std::to_string(now_ms()) + ext;
}

// ----- one group of items ----------------------------------------------------

enum class Step { missing, skipped, identical, copy };

// What plan() decided for one item. Nothing here touches the marker until execute() copies it
// over, so an item can be planned again without leaving traces.
struct Planned {
    std::size_t index = 0;
    Step step = Step::missing;
    std::string dest_rel;
    // True when nothing was at the destination at planning time; the rename in place_copy()
    // depends on it.
    bool created = false;
    std::uint64_t size = 0;          // identical: the source's byte count
    std::optional<MTime> mtime;      // the source's, as first examined
    std::string hash;                // identical only
};

struct Written {  // a copy in its temporary, not yet in place
    // Position in the group's items, not in the marker's. execute() fills it in, and write_copy()
    // leaves it at 0.
    std::size_t plan = 0;
    std::uint64_t bytes = 0;
    std::string hex;
};

// Collects plans until execute() carries them out, after which run() starts a fresh one. Claims
// use absolute paths so that a source below the old folder can be compared with a destination
// below the new one when the two folders nest.
struct Group {
    std::vector<Planned> items;
    std::vector<std::string> new_dirs;
    std::unordered_set<std::string> claimed_files;  // absolute, canonical new folder + destRel
    std::unordered_set<std::string> claimed_dirs;   // the same for folders still to be created
    // Counts planned copies only, as does `bytes`; missing, skipped and identical items do not
    // bring the group closer to its limits.
    std::size_t copies = 0;
    std::uint64_t bytes = 0;
};

// Carries out one move through a single call of run(). It keeps references to the marker, the
// progress sink and the placed flags, so these must outlive it.
class Mover {
public:
    // `rels` and `placed` must run parallel to the marker's items, since all three are read with
    // the same index.
    Mover(const fs::path& marker_dir, Marker& marker, const MoveFolders& canonical, std::vector<std::string> rels,
          const ProgressSink& progress, const CopyOptions& options, std::vector<char>& placed)
        : marker_dir_(marker_dir),
          marker_(marker),
          canonical_from_(canonical.from.native()),
          canonical_to_(canonical.to.native()),
          rels_(std::move(rels)),
          progress_(progress),
          options_(options),
          placed_(placed),
          buffer_(k_block_size) {
        // Folders already in the marker are known from the start, so plan() does not list them a
        // second time.
        for (const auto& d : marker_.created_dirs) listed_dirs_.insert(d);
        const std::size_t n = marker_.items.size();
        // Without an explicit limit a group takes an eighth of the items, rounded up, but at least
        // 4096. With 100,000 items that is 12,500 copies, with 8,000 items 4096. This bounds how
        // often the whole marker is rewritten.
        group_copies_ = options.group_copies ? options.group_copies : std::max<std::size_t>(4096, (n + 7) / 8);
    }

    Result<CopyReport> run() {
        auto from = open_anchor(marker_.from);
        if (!from) return fail(labelled("old folder", from.error()));
        auto to = open_anchor(marker_.to);
        if (!to) return fail(labelled("new folder", to.error()));
        from_ = std::move(*from);
        to_ = std::move(*to);
        // The look-ups work on raw descriptors, so they are set up after from_ and to_ have taken
        // ownership.
        src_dirs_.emplace(from_.get());
        dest_dirs_.emplace(to_.get());

        Group group;
        std::size_t i = 0;
        while (i < marker_.items.size()) {
            auto planned = plan(i, group);
            if (!planned) return fail(planned.error());
            if (!*planned) {  // it depends on what the open group will create
                if (auto s = execute(group); !s) return fail(s.error());
                // `i` stays where it is, so the same item is planned again, now against what is on
                // disk. The new group has no claims, and plan() returns false only because of a
                // claim, so this cannot repeat without progress.
                group = Group();
                continue;
            }
            ++i;
            // Tested after the item was added, so a group may pass the byte limit by its last
            // file, and a file larger than the limit still gets a group.
            if (group.copies >= group_copies_ || group.bytes >= options_.group_bytes) {
                if (auto s = execute(group); !s) return fail(s.error());
                group = Group();
            }
        }
        if (auto s = execute(group); !s) return fail(s.error());
        // The last renames must reach the disk before the caller writes the `copied` phase.
        if (auto s = sync_new_folder(); !s) return fail(s.error());
        return report_;
    }

private:
    std::string abs_from(std::string_view rel) const { return canonical_from_ + "/" + std::string(rel); }
    std::string abs_to(std::string_view rel) const { return canonical_to_ + "/" + std::string(rel); }
    static bool claimed(const Group& g, const std::string& key) {
        return g.claimed_files.count(key) != 0 || g.claimed_dirs.count(key) != 0;
    }

    // Decides what item `i` needs and adds it to `group`. None when the item
    // looks at a path that the group has yet to create: the group must be
    // carried out first.
    Result<bool> plan(std::size_t i, Group& group) {
        const MarkerItem& mi = marker_.items[i];
        const std::string& rel = rels_[i];
        // With nested folders an earlier copy of this group may be what this item reads. Looking
        // now would report it missing or see the old content.
        if (claimed(group, abs_from(rel))) return false;

        Planned p;
        p.index = i;
        std::optional<struct stat> src;
        int src_dir = -1;
        // An unreachable parent, a failed look-up or anything but a regular file leaves `src`
        // empty. The item then counts as missing and does not stop the move.
        if (auto d = src_dirs_->dir(parent_of(rel))) {
            src_dir = *d;
            if (auto st = stat_entry(src_dir, std::string(leaf_of(rel))); st && S_ISREG(st->st_mode)) src = *st;
        }
        if (!src) {
            p.step = Step::missing;
            group.items.push_back(std::move(p));
            return true;
        }
        p.size = static_cast<std::uint64_t>(src->st_size);
        p.mtime = modified_time_of(*src);

        std::string dest_rel = rel;
        bool renamed = false;
        // Two items with the same destination must not share a group: the second one's conflict
        // policy has to see the first one's finished copy.
        if (claimed(group, abs_to(dest_rel))) return false;
        int dest_dir = -1;
        std::optional<struct stat> dest;
        // A folder that the group is to create was absent when it was
        // planned: there is nothing to open, nor anything in it yet.
        if (!group.claimed_dirs.count(abs_to(parent_of(dest_rel)))) {
            // If the parent cannot be opened, dest_dir stays -1 and `dest` stays empty; the walk
            // over the path's parts below finds out what is absent.
            if (auto d = dest_dirs_->dir(parent_of(dest_rel))) {
                dest_dir = *d;
                if (auto st = stat_entry(dest_dir, std::string(leaf_of(dest_rel)))) dest = *st;
            }
        }

        if (dest) {
            switch (mi.item.on_conflict) {
                // `dest` stays set, so `created` becomes false and the rename may replace what is
                // there.
                case ConflictPolicy::overwrite:
                    break;
                case ConflictPolicy::skip:
                    p.step = Step::skipped;
                    group.items.push_back(std::move(p));
                    return true;
                case ConflictPolicy::keep_both: {
                    // The source must be readable, so failing to hash it ends the move. A
                    // destination that cannot be hashed merely counts as different and leads to a
                    // new name.
                    auto src_hash = hash_at(src_dir, leaf_of(rel));
                    if (!src_hash) return fail(labelled("read source", src_hash.error()));
                    if (S_ISREG(dest->st_mode)) {
                        auto dest_hash = hash_at(dest_dir, leaf_of(dest_rel));
                        if (dest_hash && *dest_hash == *src_hash) {
                            p.step = Step::identical;
                            p.dest_rel = dest_rel;
                            // Replaces the size from the first look with the bytes actually
                            // hashed, so size and hash describe the same reading.
                            p.size = src_hash->bytes;
                            p.hash = src_hash->hex;
                            group.items.push_back(std::move(p));
                            return true;
                        }
                    }
                    const std::string parent(parent_of(dest_rel));
                    bool blocked = false;
                    auto name = find_free_name(dest_dir, decode_utf8_lossy(leaf_of(dest_rel)), [&](const std::string& c) {
                        if (!claimed(group, abs_to(join_rel(parent, c)))) return Claim::free;
                        // A candidate claimed by the open group ends the search instead of being
                        // passed over. Once the group is carried out, the search starts again and
                        // finds that name on disk.
                        blocked = true;
                        return Claim::stop;
                    });
                    if (blocked || !name) return false;
                    dest_rel = join_rel(parent, *name);
                    renamed = true;
                    dest.reset();
                    if (auto st = stat_entry(dest_dir, *name)) dest = *st;
                    break;
                }
            }
        }

        // The copy: which folders it needs, and whether its destination is free.
        std::vector<std::string> missing_dirs;
        // Checks the parent path from the top down. For "a/b/c/f.txt" with only "a" present, the
        // parts tried are "a", "a/b" and "a/b/c", and the last two are noted as missing, parents
        // before children.
        if (dest_dir < 0) {
            const std::string_view parent = parent_of(dest_rel);
            bool absent = false;
            for (std::size_t pos = 0; pos <= parent.size();) {
                std::size_t end = parent.find('/', pos);
                if (end == std::string_view::npos) end = parent.size();
                const std::string part(parent.substr(0, end));
                pos = end + 1;
                const std::string key = abs_to(part);
                // The group is about to put a file where this item needs a folder; what happens
                // then can only be judged after that file is in place.
                if (group.claimed_files.count(key)) return false;
                if (group.claimed_dirs.count(key)) continue;
                // Below the first absent part nothing can exist, so the remaining parts are not
                // looked up.
                if (!absent) absent = !part_exists(part);
                if (absent) missing_dirs.push_back(part);
            }
        }
        p.step = Step::copy;
        p.dest_rel = dest_rel;
        p.created = !dest;
        for (auto& d : missing_dirs) {
            // The folder is claimed in any case, but goes into new_dirs only if the marker does
            // not list it yet. One that was listed and has since vanished is made again by
            // dest_dir_for().
            group.claimed_dirs.insert(abs_to(d));
            if (listed_dirs_.insert(d).second) group.new_dirs.push_back(std::move(d));
        }
        group.claimed_files.insert(abs_to(dest_rel));
        group.copies += 1;
        group.bytes += p.size;
        group.items.push_back(std::move(p));
        // Noted only once the item is definitely in the group, so planning it again does not
        // report the rename twice.
        if (renamed) report_.renamed.emplace_back(mi.item.rel, dest_rel);
        return true;
    }

    // Something (of any kind) is at `part` below the new folder; a path that
    // cannot be reached without a link counts as taken.
    bool part_exists(const std::string& part) {
        auto d = open_dir_beneath(to_.get(), parent_of(part));
        // Only "no such file" means absent. Any other error counts as present, which keeps a
        // folder we may not have made out of created_dirs.
        if (!d) return d.error() != std::errc::no_such_file_or_directory;
        auto st = stat_entry(d->get(), std::string(leaf_of(part)));
        return st || st.error() != std::errc::no_such_file_or_directory;
    }

    // Reads through buffer_, which fill_copy() uses as well, so neither may run while the other is
    // still working with its contents.
    IoResult<FileHash> hash_at(int dir, std::string_view name) {
        auto fd = open_file_at(dir, std::string(name));
        if (!fd) return std::unexpected(fd.error());
        return hash_fd(fd->get(), buffer_);
    }

    // Records the group in the marker, creates its folders, writes its
    // copies, syncs them, places and verifies them, and reports progress.
    Status execute(Group& group) {
        // The final call in run() may pass an empty group, which needs no marker write.
        if (group.items.empty()) return {};
        for (const auto& p : group.items) {
            MarkerItem& mi = marker_.items[p.index];
            switch (p.step) {
                case Step::missing: mi.outcome = ItemOutcome::missing; break;
                case Step::skipped: mi.outcome = ItemOutcome::skipped; break;
                case Step::identical:
                    mi.outcome = ItemOutcome::identical;
                    mi.dest_rel = p.dest_rel;
                    mi.size = p.size;
                    mi.mtime = p.mtime;
                    mi.hash = p.hash;
                    break;
                case Step::copy:
                    // The outcome is left alone until the copy is placed and verified. The marker
                    // on disk thus names the destination without claiming that the copy is
                    // finished.
                    mi.dest_rel = p.dest_rel;
                    mi.created = p.created;
                    break;
            }
        }
        for (auto& d : group.new_dirs) marker_.created_dirs.push_back(d);
        // A group that changes nothing on disk is not written by itself; its outcomes go out with
        // the next marker write, at the latest the one in copy_folder_move().
        if (group.copies > 0 || !group.new_dirs.empty()) {
            if (auto s = write_move_marker(marker_dir_, marker_, &marker_text_); !s) return s;
        }
        for (const auto& d : group.new_dirs) {
            if (auto made = make_dirs_beneath(to_.get(), d, d); !made) return fail(labelled("create folder", made.error()));
        }

        std::vector<Written> written;
        written.reserve(group.copies);
        for (std::size_t k = 0; k < group.items.size(); ++k) {
            if (group.items[k].step != Step::copy) continue;
            // A lone copy is flushed through its own descriptor. For several, one flush per file
            // system after the loop replaces a flush per file.
            auto w = write_copy(group.items[k], group.copies == 1);
            if (!w) return fail(w.error());
            written.push_back({k, w->bytes, std::move(w->hex)});
        }
        if (written.size() > 1) {
            if (auto s = sync_devices(); !s) return s;
        }

        // `written` has one entry per copy in group order, so this counter moves on with each copy
        // step and stays put for the others.
        std::size_t next = 0;
        for (std::size_t k = 0; k < group.items.size(); ++k) {
            const Planned& p = group.items[k];
            MarkerItem& mi = marker_.items[p.index];
            switch (p.step) {
                case Step::missing: report_.missing += 1; break;
                case Step::skipped: report_.skipped += 1; break;
                case Step::identical: report_.identical += 1; break;
                case Step::copy: {
                    const Written& w = written[next++];
                    if (auto s = place_copy(p, w); !s) return s;
                    mi.outcome = ItemOutcome::copied;
                    mi.size = w.bytes;
                    mi.mtime = p.mtime;
                    mi.hash = w.hex;
                    report_.copied += 1;
                    report_.bytes += w.bytes;
                    break;
                }
            }
            // The count is the item's place in the whole move, including items that needed no
            // copy: index 4 of 10 items is reported as 5 of 10.
            if (progress_)
                progress_(Progress{p.index + 1, marker_.items.size(), report_.bytes, mi.item.rel});
        }
        return {};
    }

    // Opens the parent of a destination and, if it is absent, creates it and tries once more.
    // Errors other than "no such file" are handed back unchanged.
    IoResult<int> dest_dir_for(std::string_view dest_rel) {
        const std::string_view parent = parent_of(dest_rel);
        auto d = dest_dirs_->dir(parent);
        if (d || d.error() != std::errc::no_such_file_or_directory) return d;
        // A folder the plan found in place is gone, or a part is no folder:
        // make what is missing (a link or a file refuses).
        auto made = make_dirs_beneath(to_.get(), parent, dest_rel);
        if (!made) return std::unexpected(made.error());
        return dest_dirs_->dir(parent);
    }

    // Writes the copy to a temporary in the destination's own folder, so that placing it later is
    // a rename within one folder. Returns the byte count and hash of what was read.
    Result<Written> write_copy(const Planned& p, bool sync_now) {
        const std::string& rel = rels_[p.index];
        auto src_dir = src_dirs_->dir(parent_of(rel));
        if (!src_dir) return fail(labelled("open source", src_dir.error()));
        struct stat st{};
        // `st` comes from the opened file, not from planning; the time set on the copy and the
        // final size check both use it.
        auto src = open_file_at(*src_dir, std::string(leaf_of(rel)), &st);
        if (!src) {
            if (src.error() == std::errc::invalid_argument) return fail("source changed while copying");
            return fail(labelled("open source", src.error()));
        }

        auto dir = dest_dir_for(p.dest_rel);
        if (!dir) return fail(labelled("create folder", dir.error()));
        const int dest_dir = *dir;
        // Noted before any data is written, so that sync_devices() covers this file system when
        // the group is flushed.
        note_dest_device(dest_dir);
        const std::string tmp = move_temp_name(leaf_of(p.dest_rel));
        Fd out;
        if (int e = fs_fault(FsOp::create_copy, p.dest_rel)) return fail(labelled_errno("create copy", e));
        const auto create = [&] {
            out.reset(::openat(dest_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        };
        // With O_EXCL the open fails if anything has that name, links included, so the descriptor
        // always belongs to a newly made file.
        create();
        // A temporary left by an interrupted move is ours to replace; it is
        // removed rather than truncated, so a link or a second name planted
        // there never leads the copy to another file.
        if (!out && errno == EEXIST) {
            if (::unlinkat(dest_dir, tmp.c_str(), 0) == 0) create();
            else errno = EEXIST;
        }
        if (!out) return fail(labelled_errno("create copy", errno));

        auto result = fill_copy(src->get(), out, st, p, sync_now);
        if (!result) ::unlinkat(dest_dir, tmp.c_str(), 0);
        return result;
    }

    // Hashes and writes in the same pass, so the digest covers exactly the bytes handed to the
    // copy. The caller removes the temporary on failure.
    Result<Written> fill_copy(int src, Fd& out, const struct stat& st, const Planned& p, bool sync_now) {
        Sha256 sha;
        Written w;
        for (;;) {
            ssize_t n = ::read(src, buffer_.data(), buffer_.size());
            if (n < 0) {
                // A signal interrupted the read before it delivered any data, so it is simply
                // repeated.
                if (errno == EINTR) continue;
                return fail(labelled_errno("read source", errno));
            }
            if (n == 0) break;
            sha.update(buffer_.data(), static_cast<std::size_t>(n));
            if (int e = fs_fault(FsOp::write_copy, p.dest_rel)) return fail(labelled_errno("write copy", e));
            auto written = write_all(out.get(), reinterpret_cast<const char*>(buffer_.data()), static_cast<std::size_t>(n));
            if (!written) return fail(labelled("write copy", written.error()));
            w.bytes += static_cast<std::uint64_t>(n);
        }
        if (auto t = modified_time_of(st)) {
            if (int e = fs_fault(FsOp::set_mtime, p.dest_rel)) return fail(labelled_errno("set mtime", e));
            // UTIME_OMIT leaves the access time as it is; only the modification time is carried
            // over.
            const struct timespec times[2] = {{0, UTIME_OMIT},
                                              {static_cast<time_t>(t->seconds), static_cast<long>(t->nanoseconds)}};
            if (::futimens(out.get(), times) != 0) return fail(labelled_errno("set mtime", errno));
        }
        // The time is set first so that the sync covers it too.
        if (sync_now) {
            if (int e = fs_fault(FsOp::sync_copy, p.dest_rel)) return fail(labelled_errno("flush copy", e));
            if (::fsync(out.get()) != 0) return fail(labelled_errno("flush copy", errno));
        }
        // Some file systems report a failed write only on close, so its result decides too.
        if (int e = out.close().value()) return fail(labelled_errno("write copy", e));
        // Catches a source that grew or shrank during the copy: 1000 bytes when opened but 1200
        // read is an error.
        if (w.bytes != static_cast<std::uint64_t>(st.st_size)) return fail("source changed while copying");
        w.hex = sha.hex_digest();
        return w;
    }

    Status place_copy(const Planned& p, const Written& w) {
        auto dir = dest_dir_for(p.dest_rel);
        if (!dir) return fail(labelled("place copy", dir.error()));
        const std::string name(leaf_of(p.dest_rel));
        const std::string tmp = move_temp_name(name);
        // A free destination must still be free: what appeared there since is
        // not ours to replace.
        if (int e = rename_at(*dir, tmp, name, p.created, p.dest_rel)) {
            ::unlinkat(*dir, tmp.c_str(), 0);
            return fail(labelled_errno("place copy", e));
        }
        // Set before the check below, because from here on the file under the final name is ours.
        // If verification fails, rollback must still recognise it.
        placed_[p.index] = 1;
        // Reads the file back under its final name and compares it with what was read from the
        // source.
        auto check = hash_at(*dir, name);
        if (!check) return fail(labelled("verify copy", check.error()));
        if (check->bytes != w.bytes || check->hex != w.hex) return fail("copy does not match the original");
        return {};
    }

    // note_device for a folder from dest_dirs_, unless it is the one noted
    // last and no folder was opened since (then it is the same folder).
    void note_dest_device(int dir) {
        if (dir == noted_dir_ && dest_dirs_->opened() == noted_at_) return;
        note_device(dir);
        noted_dir_ = dir;
        noted_at_ = dest_dirs_->opened();
    }

    void note_device(int dir) {
        struct stat st{};
        if (::fstat(dir, &st) != 0 || devices_.count(st.st_dev)) return;
        // The map gets a descriptor of its own, since the one passed in belongs to the folder
        // look-up and may be closed before the flush. One per file system is enough.
        Fd fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        if (fd) devices_.emplace(st.st_dev, std::move(fd));
    }

    // Flushes every file system the copies went to: the copies of a group
    // before they are moved into place, and the moves themselves before the
    // marker says `copied`.
    Status sync_devices() {
        // devices_ grows over the whole move, so a later group also flushes file systems that
        // earlier groups used.
        for (auto& [dev, fd] : devices_) {
            if (int e = fs_fault(FsOp::sync_copy, "")) return fail(labelled_errno("flush copy", e));
            if (::syncfs(fd.get()) != 0) return fail(labelled_errno("flush copy", errno));
        }
        return {};
    }

    Status sync_new_folder() {
        if (report_.copied == 0 && marker_.created_dirs.empty()) return {};
        // Adds the new folder's own file system, which may differ from those of the copies when
        // something is mounted below it.
        note_device(to_.get());
        return sync_devices();
    }

    const fs::path& marker_dir_;
    Marker& marker_;
    MarkerTextCache marker_text_;  // written before every group: only changed items are printed again
    std::string canonical_from_, canonical_to_;
    std::vector<std::string> rels_;
    const ProgressSink& progress_;
    CopyOptions options_;
    std::vector<char>& placed_;
    std::size_t group_copies_ = 1;

    // Declared before the look-ups that use them, so they are destroyed after them.
    Fd from_, to_;
    std::optional<BeneathDirs> src_dirs_, dest_dirs_;
    std::vector<std::byte> buffer_;
    // Paths below the new folder that are in created_dirs or will be once the open group is
    // carried out.
    std::unordered_set<std::string> listed_dirs_;
    std::unordered_map<dev_t, Fd> devices_;
    int noted_dir_ = -1;
    std::uint64_t noted_at_ = 0;
    CopyReport report_;
};

// Nested folders: an `overwrite` copy whose destination is the source of
// another item would destroy that file before (or instead of) its own copy.
Status refuse_overwritten_sources(const MoveFolders& folders, const CopyRequest& request,
                                  const std::vector<std::string>& rels) {
    const std::string from = folders.from.native(), to = folders.to.native();
    // The added slash keeps siblings apart: "/a/bc" does not lie inside "/a/b". Without nesting no
    // destination can be another item's source.
    const bool nested = to.starts_with(from + "/") || from.starts_with(to + "/");
    if (!nested) return {};
    std::unordered_map<std::string, std::size_t> sources;
    for (std::size_t i = 0; i < rels.size(); ++i) sources.emplace(from + "/" + rels[i], i);
    for (std::size_t i = 0; i < rels.size(); ++i) {
        if (request.items[i].on_conflict != ConflictPolicy::overwrite) continue;
        // Example: moving "/d" to "/d/sub" with items "x" and "sub/x". The copy of "x" goes to
        // "/d/sub/x", which is the source of "sub/x", so with `overwrite` the move is refused.
        auto it = sources.find(to + "/" + rels[i]);
        if (it == sources.end() || it->second == i) continue;
        return fail("the copy of " + request.items[i].rel + " would overwrite " + request.items[it->second].rel +
                    ", another file of this move. Choose folders that do not lie inside each other.");
    }
    return {};
}

}  // namespace

std::string free_copy_name(const fs::path& folder, std::string_view name) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened has nothing in it that could be in the
    // way (every look-up below it fails).
    return *find_free_name(dir.get(), name, {});
}

// Nothing is written until the request has passed all checks. After that the result is either a
// marker in the `copied` phase with a report, or an error after a rollback was tried.
Result<CopyReport> copy_folder_move(const fs::path& marker_dir, const CopyRequest& request,
                                    const ProgressSink& progress, const CopyOptions& options) {
    auto existing = read_move_marker(marker_dir, request.project_id);
    // An unreadable marker stops the move just as an unfinished one does, so neither is
    // overwritten.
    if (!existing) return fail(existing.error());
    if (*existing) return fail("a move for this project has not finished yet");
    auto folders = check_move_folders(request.from, request.to);
    if (!folders) return fail(folders.error());

    std::vector<std::string> rels;
    rels.reserve(request.items.size());
    for (const auto& item : request.items) {
        auto rel = safe_relative_path(item.rel);
        if (!rel) return fail(rel.error());
        // The checked path is what the copying works with; the marker keeps the item as requested.
        // Both lists stay in the same order.
        rels.push_back(std::move(*rel));
    }
    for (const auto& dir : request.prune_dirs) {
        if (auto rel = safe_relative_path(dir); !rel) return fail(rel.error());
    }
    if (auto s = refuse_overwritten_sources(*folders, request, rels); !s) return fail(s.error());

    Marker marker;
    marker.project_id = request.project_id;
    marker.from = request.from;
    marker.to = request.to;
    marker.phase = MovePhase::copying;
    marker.items.reserve(request.items.size());
    for (const auto& item : request.items) {
        MarkerItem mi;
        mi.item = item;
        marker.items.push_back(std::move(mi));
    }
    marker.prune_dirs = request.prune_dirs;
    marker.meta = request.meta;
    // Comes before the first copy. If it fails, no file has been copied and there is nothing to
    // roll back.
    if (auto s = write_move_marker(marker_dir, marker); !s) return fail(s.error());

    std::vector<char> placed(marker.items.size(), 0);
    // The temporary object ends with this statement, so its descriptors are closed before any
    // rollback starts.
    auto report = Mover(marker_dir, marker, *folders, std::move(rels), progress, options, placed).run();
    if (!report) {
        // Only what this run placed is known to be ours; a destination that
        // was recorded but not yet written may hold someone else's file.
        for (std::size_t i = 0; i < marker.items.size(); ++i) {
            MarkerItem& mi = marker.items[i];
            // A pending item keeps `created` only if its file was placed, as when verification
            // failed afterwards. For the rest it is cleared so that rollback does not take the
            // file for ours.
            if (mi.outcome == ItemOutcome::pending && !placed[i]) mi.created = false;
        }
        auto undone = roll_back_folder_move(marker_dir, marker, PendingCopies::ours);
        if (!undone) return fail(report.error() + " (and undoing it failed: " + undone.error() + ")");
        return fail(report.error());
    }
    // run() has already flushed copies and renames, so this phase reaches the disk only after the
    // files it vouches for.
    marker.phase = MovePhase::copied;
    if (auto s = write_move_marker(marker_dir, marker); !s) {
        (void)roll_back_folder_move(marker_dir, marker, PendingCopies::ours);
        return fail(s.error());
    }
    return report;
}

}  // namespace quill::folder_sync_migrate

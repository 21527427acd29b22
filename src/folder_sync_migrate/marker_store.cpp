/*
 * Keeps each move's marker as one JSON file named after its project id, and writes, reads, removes
 * and lists those files. Writing, reading and removing by id first build the path through the id
 * check, so a bad id fails before the disk is touched. A write prints the marker to text, then
 * hands it to a durable file that replaces the old one on commit. Reading by id and listing share
 * the same read and parse steps, but the first reports a failure where the second passes over the
 * file. The only state held here is the countdown of the crash test.
 */
#include "folder_sync_migrate/marker_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/durable_file.hpp"
#include "core/fs_seam.hpp"
#include "core/private_files.hpp"
#include "core/strict_json.hpp"
#include "folder_sync_migrate/beneath.hpp"
#include "folder_sync_migrate/move_json.hpp"
#include "folder_sync_migrate/move_paths.hpp"
#include "shell/scope/file_bytes.hpp"

namespace quill::folder_sync_migrate {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> g_crash_after{0};  // 0: off

// Ends the process when test_fail_after_marker_write asked for this write.
void note_marker_written() {
    // Counts down by compare-and-swap, so concurrent writers each take a different number. With 2
    // stored, the first write leaves 1 and returns; the second swaps 1 for 0 and ends the process.
    unsigned left = g_crash_after.load();
    while (left != 0) {
        if (g_crash_after.compare_exchange_weak(left, left - 1)) {
            if (left == 1) ::_exit(k_marker_crash_exit);
            return;
        }
    }
}

std::string marker_error(int error) { return labelled_errno("marker", error); }

// The text after the last full stop, unless that full stop begins the name.
std::string_view extension_of(std::string_view name) {
    // "p1.json" gives "json", "p1.json.tmp" gives "tmp" and ".json" gives nothing, which is how
    // the listing passes over temporaries.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// `missing` is assigned only on failure, so callers set it to false beforehand.
Result<std::string> read_whole(const fs::path& path, bool& missing) {
    auto bytes = shell::scope::read_file_bytes(path);
    if (!bytes) {
        missing = bytes.error() == std::errc::no_such_file_or_directory;
        return fail(labelled("marker", bytes.error()));
    }
    return std::move(*bytes);
}

Result<Marker> parse_marker(std::string_view text) {
    auto j = json::parse_strict(text);
    if (!j) return fail("marker unreadable: " + j.error());
    auto m = marker_from_json(*j);
    if (!m) return fail("marker unreadable: " + m.error());
    // A marker is written under its id, so one whose id no marker file can
    // have could never be written again, and its move never go on.
    if (!valid_project_id(m->project_id)) return fail("marker unreadable: bad project id");
    return m;
}

}  // namespace

Result<fs::path> move_marker_dir(const shell::AppHandle& app) {
    const fs::path& data = app.dirs().data;
    // A relative folder is refused because its markers would depend on the working directory.
    if (data.empty() || !data.is_absolute()) return fail("app data dir: no application data folder");
    return data / k_marker_folder;
}

Result<fs::path> move_marker_path(const fs::path& dir, std::string_view project_id) {
    // The accepted characters include neither "/" nor ".", so the id cannot lead out of `dir`.
    if (!valid_project_id(project_id)) return fail("bad project id");
    return dir / (std::string(project_id) + ".json");
}

Status write_move_marker(const fs::path& dir, const Marker& marker, MarkerTextCache* cache) {
    // The id is checked before anything is touched.
    auto path = move_marker_path(dir, marker.project_id);
    if (!path) return fail(path.error());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(labelled("marker dir", ec));

    std::string owned;
    // Points at either the local text or the cache's own buffer, which spares a copy; the cache
    // must not be asked for another text before the write below is done.
    const std::string* text = &owned;
    // An exception while printing becomes an ordinary failure here, before the temporary exists,
    // so the previous marker stays.
    try {
        if (cache) text = &cache->text(marker);
        else owned = marker_text(marker);
    } catch (const std::exception& e) {
        return fail(std::string("marker: ") + e.what());
    }
    if (int e = fs_fault(FsOp::marker_write, marker.project_id)) return fail(marker_error(e));

    // The rename must be on disk before the move acts on the new marker.
    const auto durable_error = [](const DurableError& e) {
        const bool folder = e.step == DurableStep::open_folder || e.step == DurableStep::sync_folder;
        return labelled(folder ? "marker dir" : "marker", e.code);
    };
    const std::string tmp = marker.project_id + ".json.tmp";
    auto file = DurableFile::create(*path, {.mode = 0666, .exact_mode = false, .temp_name = tmp});
    if (!file) return fail(durable_error(file.error()));
    if (auto w = write_all(file->fd(), text->data(), text->size()); !w) return fail(labelled("marker", w.error()));
    if (auto done = file->commit(); !done) return fail(durable_error(done.error()));
    // Reached only after a successful commit, so failed writes do not use up the countdown.
    note_marker_written();
    return {};
}

Result<std::optional<Marker>> read_move_marker(const fs::path& dir, std::string_view project_id) {
    auto path = move_marker_path(dir, project_id);
    if (!path) return fail(path.error());
    bool missing = false;
    auto text = read_whole(*path, missing);
    if (!text) {
        // Only a file that does not exist means "no move"; any other read failure is passed on, so
        // an unreadable marker is not taken for a finished move.
        if (missing) return std::optional<Marker>();
        return fail(text.error());
    }
    auto m = parse_marker(*text);
    if (!m) return fail(m.error());
    return std::optional<Marker>(std::move(*m));
}

Status remove_move_marker(const fs::path& dir, std::string_view project_id) {
    auto path = move_marker_path(dir, project_id);
    if (!path) return fail(path.error());
    if (int e = fs_fault(FsOp::marker_remove, project_id)) return fail(marker_error(e));
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(marker_error(errno));
    return {};
}

// None and 0 both store 0, which turns the countdown off.
void test_fail_after_marker_write(std::optional<unsigned> k) { g_crash_after.store(k ? *k : 0); }

std::vector<Marker> list_pending_moves(const fs::path& dir) {
    std::vector<Marker> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A folder that cannot be opened sets `ec` at construction and skips the loop; an error while
    // advancing ends it with the markers gathered so far.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (extension_of(name) != "json") continue;
        bool missing = false;
        auto text = read_whole(it->path(), missing);
        if (!text) continue;
        auto m = parse_marker(*text);
        if (!m) continue;
        out.push_back(std::move(*m));
    }
    // The ids come from the files' contents, not their names, so two files can carry the same id;
    // those keep the order in which the folder gave them.
    std::stable_sort(out.begin(), out.end(),
                     [](const Marker& a, const Marker& b) { return a.project_id < b.project_id; });
    return out;
}

}  // namespace quill::folder_sync_migrate

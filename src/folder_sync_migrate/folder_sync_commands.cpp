/*
 * Turns page calls into folder-move jobs and their results into replies. Each command reads its
 * arguments and finds what the job needs first, so a bad call fails before any job starts. The job
 * then gets its own copies of those values through run_blocking. Copy, commit, rollback and the
 * pending list all work on the same marker directory, and commit and rollback name their move in
 * it by project id.
 */
#include "folder_sync_migrate/folder_sync_commands.hpp"

#include <exception>

#include "core/runtime.hpp"
#include "folder_sync_migrate/folder_checks.hpp"
#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_copy.hpp"
#include "folder_sync_migrate/move_finish.hpp"
#include "folder_sync_migrate/move_json.hpp"
#include "folder_sync_migrate/sync_listing.hpp"

namespace quill::commands {
namespace fs = std::filesystem;
namespace fsync = quill::folder_sync_migrate;

namespace {

// Runs `work` as one job on the blocking pool and waits for it; a job that
// throws becomes "folder move stopped: <what>".
template <class F>
auto run_blocking(F work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    // The calling thread waits in get(), which also rethrows whatever the job threw. Both handlers
    // turn that into a failed R, so `work` must return a type that can be built from fail().
    auto future = Runtime::global().blocking(std::move(work));
    try {
        return future.get();
    } catch (const std::exception& e) {
        return R(fail(std::string("folder move stopped: ") + e.what()));
    } catch (...) {
        return R(fail("folder move stopped: the job ended abnormally"));
    }
}

// An error keeps its text unchanged. A success needs a to_json overload for T, so a new report
// type must bring one.
template <class T>
CommandResult json_or_error(const Result<T>& result) {
    if (!result) return fail(result.error());
    return json_reply(fsync::to_json(*result));
}

}  // namespace

CommandResult folder_sync_migrations_pending(CommandCall& call) {
    auto dir = fsync::move_marker_dir(call.app());
    if (!dir) return fail(dir.error());
    auto markers = run_blocking([dir = *dir]() -> Result<std::vector<fsync::Marker>> {
        return fsync::list_pending_moves(dir);
    });
    return json_or_error(markers);
}

CommandResult folder_sync_migrate_copy(CommandCall& call, const fsync::FolderAccess& access) {
    auto raw = call.arg<json::Json>("request");
    if (!raw) return fail(raw.error());
    auto request = fsync::copy_request_from_json(*raw);
    if (!request) return fail(invalid_args(call.name(), "request", request.error()));
    auto channel = call.channel("onProgress");
    if (!channel) return fail(channel.error());

    // The old folder must be both a Folder Sync folder and granted to the page; the new one needs
    // only the grant. The first failed check decides the reply.
    if (auto s = fsync::check_sync_folder(access, request->from); !s) return fail(s.error());
    if (auto s = fsync::check_chosen_folder(access, request->from); !s) return fail(s.error());
    if (auto s = fsync::check_chosen_folder(access, request->to); !s) return fail(s.error());
    auto dir = fsync::move_marker_dir(call.app());
    if (!dir) return fail(dir.error());

    // The request is moved into the job and must not be used afterwards. `progress` refers to the
    // job's own copy of the channel, which outlives the copy call.
    auto report = run_blocking([dir = *dir, request = std::move(*request), channel = *channel]() {
        // A progress message the page cannot take is dropped; the copy goes on.
        fsync::ProgressSink progress = [&channel](const fsync::Progress& p) { (void)channel->send(fsync::to_json(p)); };
        return fsync::copy_folder_move(dir, request, progress);
    });
    return json_or_error(report);
}

CommandResult folder_sync_migrate_commit(CommandCall& call) {
    auto project_id = call.arg<std::string>("projectId");
    if (!project_id) return fail(project_id.error());
    auto dir = fsync::move_marker_dir(call.app());
    if (!dir) return fail(dir.error());
    // The page sends only an id here, no folder paths, so there is no grant to ask about.
    auto report = run_blocking([dir = *dir, id = *project_id]() { return fsync::commit_folder_move(dir, id); });
    return json_or_error(report);
}

CommandResult folder_sync_migrate_rollback(CommandCall& call) {
    auto project_id = call.arg<std::string>("projectId");
    if (!project_id) return fail(project_id.error());
    auto dir = fsync::move_marker_dir(call.app());
    if (!dir) return fail(dir.error());
    // A rollback yields only success or an error, so it needs no JSON conversion of a report.
    return reply_from(
        run_blocking([dir = *dir, id = *project_id]() { return fsync::roll_back_folder_move_by_id(dir, id); }));
}

CommandResult folder_sync_list(CommandCall& call, const fsync::FolderAccess& access) {
    auto root = call.arg<std::string>("root");
    if (!root) return fail(root.error());
    auto prefixes = call.arg<std::vector<std::string>>("prefixes");
    if (!prefixes) return fail(prefixes.error());
    // A listing needs the grant alone; `root` does not have to be a Folder Sync folder.
    if (auto s = fsync::check_chosen_folder(access, *root); !s) return fail(s.error());
    auto files = run_blocking([root = *root, prefixes = std::move(*prefixes)]() {
        return fsync::list_sync_files(root, prefixes);
    });
    return json_or_error(files);
}

}  // namespace quill::commands

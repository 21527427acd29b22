/*
 * Runs helper programs as one media job, from taking the engine lock to reading the result file.
 * MediaJob::start locks the engine and registers the job; the caller then makes the work folder,
 * writes inputs, admits the model to memory, runs one or more programs and calls finish. The
 * shared state carries the cancel flag and the process id, which is how a cancel from another
 * thread reaches a running program. The destructor undoes whatever was set up, so a caller may
 * return early at any point.
 */
#include "local_media/media_job.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/io_result.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"
#include "core/remove_tree.hpp"
#include "job_process/job_lines.hpp"
#include "models/residency.hpp"
#include "local_media/media_programs.hpp"

namespace quill::local_media {

namespace fs = std::filesystem;

// The folder is named after this process, for example job-4711 for process 4711, so two running
// copies of the app don't collide. Within one process the name is reused, which works because the
// engine lock allows one job at a time. Anything left under that name is removed first, so old
// inputs or results cannot be mistaken for this job's.
Result<fs::path> create_media_work_dir(const shell::AppHandle& app) {
    const fs::path& cache = app.dirs().cache;
    if (cache.empty()) return fail("no cache dir: the cache folder is unknown");
    const fs::path parent = cache / "local-media";
    const fs::path dir = parent / ("job-" + std::to_string(::getpid()));
    (void)remove_entry(dir);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("create work dir: " + io_error_text(ec));
    // The job's inputs (prompts, pictures, voice samples) are the user's:
    // only the user may enter the folder.
    if (auto made = create_private_dir(dir); !made) return fail("create work dir: " + io_error_text(made.error()));
    return dir;
}

void admit_media_job(const fs::path& model_dir, const std::vector<std::string>& files) {
    // The request is capped at the whole budget: a model estimated at 12 GiB with a budget of 8
    // GiB asks for 8, since asking for more could not be met. Failing to make room is only logged,
    // and the job goes on.
    const auto need = std::min(models::estimate_model_memory(model_dir, files), models::memory_budget());
    // A running media program cannot be unloaded: other engines never evict it.
    if (auto admitted = models::make_room(models::engine_kind::media, need, [] { return false; }); !admitted)
        log::warn(k_local_media_log, "local-media: could not make room ({}); running anyway", admitted.error());
}

// Prefers the last error line the program printed. Without one, the wait status is decoded: the
// low seven bits hold a signal number, so 9 (SIGKILL) gives the memory message, while 256 has none
// set and 256 >> 8 gives "exit 1". Status 0 can also arrive here, when a program ended well but
// left no output file.
std::string generator_failure_text(const std::vector<std::string>& recent_errors, std::int32_t status) {
    if (!recent_errors.empty()) return recent_errors.back();
    if ((status & 0x7f) != 0) return "the generator was stopped by the system — usually not enough memory for this model";
    return "the generator stopped (exit " + std::to_string((status >> 8) & 0xff) + ")";
}

// An existing entry of that name is removed before writing, so a second input with the same name
// replaces the first. The caller's label opens the error message.
Result<fs::path> write_job_input(const fs::path& work_dir, std::string_view name, std::string_view bytes,
                                 std::string_view what) {
    const fs::path path = work_dir / name;
    (void)remove_entry(path);
    if (auto written = write_private_file(path, bytes); !written)
        return fail(std::string(what) + ": " + io_error_text(written.error()));
    return path;
}

// The engine lock comes first, so the cancel flag that begin_media_job resets belongs to no other
// running job. If the job was cancelled in advance, no MediaJob is built, end_media_job is not
// called, and the lock is released on return.
Result<std::unique_ptr<MediaJob>> MediaJob::start(LocalMediaState& state, const std::optional<std::string>& job_id) {
    auto engine = state.engine.lock("media engine");
    if (!engine) return fail(std::move(engine.error()));
    if (auto begun = begin_media_job(state, job_id); !begun) return fail(std::move(begun.error()));
    return std::unique_ptr<MediaJob>(new MediaJob(state, std::move(*engine)));
}

// Inputs are deleted while the job is still registered, and end_media_job comes last. From then on
// a late cancel for this id is recognised as finished and ignored.
MediaJob::~MediaJob() {
    if (work_dir_) (void)remove_entry(*work_dir_);
    release_residency();
    end_media_job(state_);
}

Result<fs::path> MediaJob::make_work_dir(const shell::AppHandle& app) {
    auto dir = create_media_work_dir(app);
    if (!dir) return dir;
    work_dir_ = *dir;
    return dir;
}

void MediaJob::admit(const fs::path& model_dir, const std::vector<std::string>& files) {
    // Set before room is made, so the residency is given back on every later path, even when
    // admission only produced a warning.
    resident_ = true;
    admit_media_job(model_dir, files);
}

void MediaJob::release_residency() {
    // The exchange makes a second call do nothing. Both finish and the destructor call this, and
    // the residency must be forgotten once only.
    if (std::exchange(resident_, false)) models::forget_resident(models::engine_kind::media);
}

void MediaJob::send_load(const shell::ChannelPtr& channel) {
    if (channel) (void)channel->send(job_process::media_event_json(job_process::StageEvent{"load"}));
}

Result<ProgramRun> MediaJob::run(std::string_view program, std::vector<std::string> args,
                                 std::optional<fs::path> input, std::vector<std::pair<std::string, std::string>> env,
                                 const shell::ChannelPtr& channel) {
    auto path = helper_program_path(program);
    if (!path) return fail(std::move(path.error()));
    // Catches a cancel that came between two programs or while inputs were being written, when
    // there was no process to kill.
    if (state_.cancel.load()) return fail("cancelled");
    job_process::JobCommand command{*path, std::move(args), work_dir_.value_or(fs::path{}), std::move(input), std::move(env)};
    ProgramRun run;
    // The process id and cancel flag are handed over by reference to the shared state, so
    // cancel_media_job can act during the run. Output pieces go through run.lines with or without
    // a channel, because finish needs the error lines collected there.
    auto outcome = job_process::run_job_process(command, state_.pid, state_.cancel, [&](std::string_view piece) {
        if (channel) job_process::send_media_job_line(run.lines, *channel, piece);
        else job_process::feed_progress_text(run.lines, piece, [](const job_process::MediaEvent&) {});
    });
    if (!outcome) return fail(std::move(outcome.error()));
    run.outcome = std::move(*outcome);
    job_process::scan_error_lines(run.lines, run.outcome.stderr_text);
    return run;
}

// The order of the checks decides which message the user sees. A cancel goes first, since a killed
// program also looks like a failed run, and reading the flag clears it. Next come a run that could
// not be carried out, then the marker for a feature left out of the build, and last the exit
// status and output file.
Result<Bytes> MediaJob::finish(Result<ProgramRun> run, const fs::path& output, std::string_view not_built) {
    release_residency();
    if (state_.cancel.exchange(false)) return fail("cancelled");
    if (!run) return fail(std::move(run.error()));
    if (run->outcome.stderr_text.find(k_not_built_marker) != std::string::npos) return fail(std::string(not_built));
    std::error_code ec;
    // Both conditions are needed: a program may exit with 0 without writing a result, and a failed
    // one may leave a partial file behind.
    if (run->outcome.status != 0 || !fs::exists(output, ec))
        return fail(generator_failure_text(run->lines.recent_errors, run->outcome.status));
    std::ifstream in(output, std::ios::binary);
    if (!in) return fail("read result: " + errno_text());
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal for this loop; only bad() tells a real read error
    // from it.
    if (in.bad()) return fail("read result: " + errno_text());
    return bytes;
}

}  // namespace quill::local_media

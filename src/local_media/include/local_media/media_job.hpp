// The frame every media program job runs in: the engine lock, the job's
// begin and end in the registry, the private work folder, the memory
// admission as engine kind 6, one program run with its progress relayed to
// the page, and the message of a failed program.
//
// A MediaJob is used by the one blocking-pool thread that runs the job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc_args.hpp"
#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "job_process/progress_line.hpp"
#include "job_process/run_job_process.hpp"
#include "local_media/local_media_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/channel.hpp"

namespace quill::local_media {

inline constexpr std::string_view k_local_media_log = "quill_mark_lib::local_media";

// cache/local-media/job-<pid>: the old one removed, then created owner-only.
// Fails with "no cache dir: <error>" or "create work dir: <error>".
Result<std::filesystem::path> create_media_work_dir(const shell::AppHandle& app);

// Asks for room for kind 6: the estimate of the files, at most the memory
// budget, with an unloader that never unloads. A refusal is only logged.
void admit_media_job(const std::filesystem::path& model_dir, const std::vector<std::string>& files);

// The newest recent error line; else the signal or exit code of `status`.
std::string generator_failure_text(const std::vector<std::string>& recent_errors, std::int32_t status);

// Writes a job input owner-only into the work folder; "<what>: <error>".
Result<std::filesystem::path> write_job_input(const std::filesystem::path& work_dir, std::string_view name,
                                              std::string_view bytes, std::string_view what);

struct ProgramRun {
    job_process::JobProcessOutcome outcome;
    job_process::ProgressLineState lines;  // standard output as it ran, then standard error
};

class MediaJob {
public:
    // Takes the engine lock (waiting; "media engine poisoned") and begins
    // the job ("cancelled" for an id cancelled before it began).
    static Result<std::unique_ptr<MediaJob>> start(LocalMediaState& state, const std::optional<std::string>& job_id);

    // Removes the work folder, drops the residency entry, ends the job and
    // releases the engine lock, whatever path the job took.
    ~MediaJob();
    MediaJob(const MediaJob&) = delete;
    MediaJob& operator=(const MediaJob&) = delete;

    LocalMediaState& state() { return state_; }

    Result<std::filesystem::path> make_work_dir(const shell::AppHandle& app);

    // admit_media_job; from here on every path forgets kind 6.
    void admit(const std::filesystem::path& model_dir, const std::vector<std::string>& files);
    void release_residency();

    // "load" on the channel (a failed send is ignored).
    static void send_load(const shell::ChannelPtr& channel);

    // Resolves the program; "cancelled" when the flag is set by now; runs it
    // in the work folder with its output lines relayed; then reads its
    // standard error for the error lines. A start failure is its message.
    Result<ProgramRun> run(std::string_view program, std::vector<std::string> args,
                           std::optional<std::filesystem::path> input,
                           std::vector<std::pair<std::string, std::string>> env, const shell::ChannelPtr& channel);

    // Frame steps 9 to 11 for a program that leaves one output file:
    // residency released, "cancelled" when the flag was set, the not-built
    // marker gives `not_built`, a failure gives generator_failure_text, else
    // the file's bytes.
    Result<Bytes> finish(Result<ProgramRun> run, const std::filesystem::path& output, std::string_view not_built);

private:
    MediaJob(LocalMediaState& state, PoisonMutex<bool>::Guard engine) : state_(state), engine_(std::move(engine)) {}

    LocalMediaState& state_;
    PoisonMutex<bool>::Guard engine_;
    std::optional<std::filesystem::path> work_dir_;
    bool resident_ = false;
};

}  // namespace quill::local_media

/*
 * Carries one Python job from request to opened output. run_python_job_request checks the header,
 * interpreter, runner and inputs before anything is written, then stores the cancel flag, fills
 * the job folder and hands both to run_python_job. That waits for the runner lock, so a job may
 * sit with its inputs already on disk while another runs. Cancelling and the watchdog reach the
 * process through the token and process id in PythonJobState, which all runs share. The output is
 * opened before the folder is removed, and the open file outlives its name.
 */
#include "python_job/job_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/remove_tree.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "job_process/job_lines.hpp"
#include "job_process/run_job_process.hpp"
#include "job_process/utf8_stream.hpp"
#include "python/interpreter_search.hpp"
#include "python_job/job_scripts.hpp"
#include "python_job/model_folder.hpp"

namespace quill::python_job {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_marker = "QUILLMARK_ERROR ";
constexpr std::size_t k_tail_lines = 12;

// The lines of a text as they read: split at line feeds, a carriage return
// before one dropped, no empty line after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // The lines are views into the text, which must outlive them. The text "a\r\n\nb\n" gives "a",
    // an empty line and "b"; after the last line feed the start equals the size and the loop ends.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // words is not replaced again. The searched text must not be empty: it would match everywhere
    // and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Status write_scripts(const fs::path& folder, const JobRunner& runner) {
    // Both modules lie beside the script because Python puts a script's own folder on its import
    // path, which lets the runner import them by name.
    const std::pair<std::string_view, std::string_view> files[] = {
        {k_job_module_file, k_job_module}, {k_cutout_module_file, k_cutout_module},
        {runner.script_file, runner.script_text}};
    for (const auto& [name, text] : files)
        if (auto ok = write_private_file(folder / std::string(name), text); !ok)
            return fail("write the runner: " + io_error_text(ok.error()));
    return {};
}

Result<FileBytes> open_output(const fs::path& path, const JobRunner& runner) {
    const std::string too_large = std::string(runner.output) + " came back empty or too large";
    auto file = open_file_bytes(path);
    // A folder or other special item at the output's name gets the same sentence as a wrong size,
    // not a read error.
    if (!file && file.error() == k_not_regular_file) return fail(too_large);
    if (!file) return fail("read the result: " + file.error());
    if (file->size < 1 || file->size > runner.largest_output) return fail(too_large);
    return file;
}

// Pieces as large as this go to the input's file in one write: few calls,
// and a source that reads into a buffer of its own keeps it this small. A
// page's large body arrives in pieces of this size; larger writes were
// slower, not faster (1 GiB into the page cache: 0.16 s in 1 MiB writes,
// 0.46 s in 4 MiB ones).
constexpr std::size_t k_copy_piece = std::size_t{1} << 20;

Status copy_input(const fs::path& path, const std::string& name, std::uint64_t bytes, ByteSource& body) {
    // A name that already exists, a symbolic link included, makes the open fail instead of being
    // written through.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail("write " + name + ": " + errno_text());
    // Asking for no more than is left keeps the next input's bytes in the body. An input of 2.5
    // MiB asks for 1 MiB, 1 MiB and 0.5 MiB when the pieces come back full; one of 0 bytes leaves
    // an empty file and reads nothing. The minimum is taken in 64 bits, before the cast.
    for (std::uint64_t left = bytes; left > 0;) {
        auto piece = body.next(static_cast<std::size_t>(std::min<std::uint64_t>(left, k_copy_piece)));
        if (!piece) return fail("read the job request: " + piece.error());
        if (piece->empty()) return fail("the job's inputs are shorter than the request says");
        if (auto ok = write_all(fd.get(), reinterpret_cast<const char*>(piece->data()), piece->size()); !ok)
            return fail("write " + name + ": " + io_error_text(ok.error()));
        // Counts what came, so short pieces only mean more rounds. A piece longer than asked for
        // would wrap the count.
        left -= piece->size();
    }
    return {};
}

Status copy_inputs(const fs::path& folder, const JobRunner& runner, const JobHeader& header, ByteSource& body) {
    for (const auto& input : header.inputs) {
        auto spec = find_input_spec(runner, input.name);
        if (!spec) return fail("unknown input");
        // The path is built from the runner's own spec, not from the request's text; the request's
        // name serves only for messages.
        if (auto ok = copy_input(folder / std::string(spec->name), input.name, input.bytes, body); !ok) return ok;
    }
    // Reading the end also lets a body that owns its bytes free them now.
    auto extra = body.next(1);
    if (!extra) return fail("read the job request: " + extra.error());
    if (!extra->empty()) return fail("the job request has bytes no input claims");
    return {};
}

// Clears the running token and releases the runner lock on every way out.
struct RunningJob {
    PythonJobState& state;
    ~RunningJob() { set_running_job(state, std::nullopt); }
};

}  // namespace

Result<fs::path> prepare_job_folder(const shell::AppHandle& app, std::uint64_t token, const JobRunner& runner,
                                    const JobHeader& header, ByteSource& body) {
    const fs::path cache = app.dirs().cache;
    if (cache.empty()) return fail("no cache dir: the application has no cache folder");
    const fs::path jobs = cache / "python-jobs";
    std::error_code ec;
    fs::create_directories(jobs, ec);
    if (ec) return fail("create job folder: " + io_error_text(ec));
    // Process 4321 with token 7 gets job-4321-7. The process id keeps two running copies of the
    // application apart when their tokens are equal.
    const fs::path folder = jobs / ("job-" + std::to_string(::getpid()) + "-" + std::to_string(token));
    if (auto made = create_private_dir(folder); !made) {
        // run_python_job_request compares this exact text to tell that the folder belongs to
        // another job. Returning here also keeps that job's folder from the removal below.
        if (made.error() == std::errc::file_exists) return fail(std::string(k_job_already_running));
        return fail("create job folder: " + io_error_text(made.error()));
    }
    if (auto copied = copy_inputs(folder, runner, header, body); !copied) {
        (void)remove_folder(folder);
        return fail(std::move(copied.error()));
    }
    return folder;
}

std::vector<std::string> job_arguments(const fs::path& script, const fs::path& job_folder, const fs::path& model_folder) {
    // The options must stand before the script, or Python would hand them to it. Without -B, code
    // imported from the model folder could leave a __pycache__ there, which verify_model_folder
    // refuses as a stray item on the next run. With -u, output is not held back in Python's
    // buffer, so progress arrives as it is printed.
    return {"-E", "-B", "-u", "-X", "utf8", script.string(), "--job", job_folder.string(), "--model",
            model_folder.string()};
}

std::string job_failure_text(std::string_view stderr_text, const job_process::ProgressLineState& lines, std::int32_t status) {
    const auto all = text_lines(stderr_text);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const std::string_view line = trim_unicode_white_space(*it);
        // The marker ends in a space and the line is already trimmed, so a marker with nothing
        // after it does not match and the search goes on to earlier lines. The sentence returned
        // is therefore never empty.
        if (line.starts_with(k_marker)) return std::string(trim_unicode_white_space(line.substr(k_marker.size())));
    }
    // With 30 lines this starts at index 18 and keeps 18 to 29. The comparison comes first because
    // the unsigned subtraction would wrap for a shorter text.
    const std::size_t from = all.size() > k_tail_lines ? all.size() - k_tail_lines : 0;
    std::string tail;
    bool visible = false;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (i > from) tail += '\n';
        tail += all[i];
        visible = visible || !trim_unicode_white_space(all[i]).empty();
    }
    // Blank lines alone say nothing; the later rules word the failure then.
    if (visible) return tail;
    if (!lines.recent_errors.empty()) return lines.recent_errors.back();
    if (WIFSIGNALED(status)) return "the job was stopped by the system — usually not enough memory";
    // Also reached with status 0 when the script ended normally but left no output: "the job
    // stopped (exit 0)".
    return "the job stopped (exit " + std::to_string(WEXITSTATUS(status)) + ")";
}

fs::path runner_log_path(const shell::AppHandle& app, std::string_view runner) {
    const std::string name = "python-job-" + std::string(runner) + ".log";
    const fs::path log = app.dirs().log;
    if (!log.empty()) return log / name;
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : temp) / name;
}

void write_runner_log(const shell::AppHandle& app, std::string_view runner, std::string_view stderr_text) {
    (void)write_file_atomic(runner_log_path(app, runner), stderr_text, 0600);
}

Result<FileBytes> run_python_job(shell::AppHandle& app, PythonJobState& state, const fs::path& interpreter,
                                 const JobRunner& runner, std::uint64_t token, const JobCancelFlag& cancel,
                                 const fs::path& job_folder) {
    auto lock = state.runner.lock("the Python job runner is");
    if (!lock) return fail(std::move(lock.error()));
    // A cancel that came during the copying or the wait for the lock could only set the flag, as
    // this token was not yet the running one.
    if (cancel->load()) return fail("cancelled");
    auto model_folder = verify_model_folder(app, runner.model_id);
    if (!model_folder) return fail(std::move(model_folder.error()));

    set_running_job(state, token);
    // Declared after the lock and so destroyed before it: the token is cleared while the lock is
    // still held, and cannot wipe out the token of the next job.
    RunningJob running{state};
    if (auto written = write_scripts(job_folder, runner); !written) return fail(std::move(written.error()));
    (void)app.events().emit_all(job_process::k_python_job_progress_event, job_process::media_event_json(job_process::StageEvent{"load"}));

    JobDoneSignal done;
    std::atomic<bool> timed_out{false};
    std::shared_ptr<WatchdogClock> clock = state.watchdog_clock;
    // The thread uses this function's locals by reference. No return may be put between here and
    // the join, since destroying a thread that was not joined ends the application.
    std::thread watchdog([&] { job_watchdog(*clock, done, runner.timeout, timed_out, state.pid); });

    job_process::JobCommand command;
    command.program = interpreter;
    command.args = job_arguments(job_folder / std::string(runner.script_file), job_folder, *model_folder);
    command.work_dir = job_folder;
    job_process::ProgressLineState lines;
    auto outcome = job_process::run_job_process(command, state.pid, *cancel,
                                   [&](std::string_view piece) { job_process::emit_python_job_line(lines, app, piece); });
    // Told before the join, which would otherwise last until the timeout. The join comes before
    // the runner lock is released, so a late watchdog cannot kill the next job through the shared
    // process id.
    done.notify();
    watchdog.join();

    if (!outcome) return fail(replace_all(std::move(outcome.error()), "the generator", "Python"));
    // Done before job_failure_text is called, which falls back on the recent errors kept in the
    // same state.
    job_process::scan_error_lines(lines, outcome->stderr_text);
    // Stands above the checks below, so cancelled, timed-out and successful runs leave their log
    // too.
    write_runner_log(app, runner.name, outcome->stderr_text);
    // The flag comes first, so a cancelled job says so even if it also timed out or had already
    // written its output.
    if (cancel->load()) return fail("cancelled");
    if (timed_out.load())
        return fail("it took longer than " + std::to_string(runner.timeout.count() / 60) + " minutes, so it was stopped");
    const fs::path output = job_folder / std::string(runner.output);
    std::error_code ec;
    if (outcome->status == 0 && fs::exists(output, ec)) return open_output(output, runner);
    return fail(job_failure_text(outcome->stderr_text, lines, outcome->status));
}

Result<FileBytes> run_python_job_request(shell::AppHandle& app, PythonJobState& state, ByteSource& body) {
    auto read = read_job_header(body);
    if (!read) return fail(std::move(read.error()));
    const JobHeader& header = *read;
    if (!python::is_known_interpreter(app, header.interpreter))
        return fail("that Python is not one the app found or you added");
    auto runner = find_job_runner(header.runner);
    if (!runner) return fail(std::move(runner.error()));
    if (auto checked = check_job_inputs(*runner, header); !checked) return fail(std::move(checked.error()));

    // Stored before the inputs are copied, so a cancel during the copying is kept. If a cancel
    // came ahead of the request, this returns the flag it left, already set.
    auto flag = job_cancel_flag(state, header.token);
    auto folder = prepare_job_folder(app, header.token, *runner, header, body);
    if (!folder) {
        // The folder of a running job with this token is that job's, and so is the flag.
        if (folder.error() != k_job_already_running) forget_job_token(state, header.token);
        return fail(std::move(folder.error()));
    }
    auto result = run_python_job(app, state, header.interpreter, *runner, header.token, flag, *folder);
    (void)remove_folder(*folder);
    // Reached whether the run succeeded or failed; a flag left behind would cancel a later job
    // with the same token if it was set.
    forget_job_token(state, header.token);
    return result;
}

}  // namespace quill::python_job

// Running one Python job: the private job folder with the inputs, the wait
// for the runner lock, the model check, the job module and script written
// beside the inputs, the interpreter started as a job process with a
// watchdog, progress to the page as "python-job-progress", and the answer:
// the output file, open, or one sentence saying why there is none. The
// inputs are copied from the request as it is read and the output is sent
// from its file, so neither is held whole here.
//
// Blocking: run on the blocking pool. Thread-safe; one job runs at a time
// (the runner lock), later ones wait for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/byte_source.hpp"
#include "core/file_bytes.hpp"
#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "job_process/progress_line.hpp"
#include "python_job/job_request.hpp"
#include "python_job/python_job_state.hpp"
#include "python_job/runner_table.hpp"
#include "shell/app_handle.hpp"

namespace quill::python_job {

inline constexpr std::string_view k_job_already_running = "a job with that token is already running";

// cache/python-jobs/job-<our pid>-<token>, 0700 and new, with one 0600 file
// per input named after its spec, its bytes copied from `body` (which stands
// at the first input) up to the body's end. A failure after the folder was
// made removes it. Body messages: "the job's inputs are shorter than the
// request says", "the job request has bytes no input claims", "read the job
// request: <source's text>".
Result<std::filesystem::path> prepare_job_folder(const shell::AppHandle& app, std::uint64_t token,
                                                 const JobRunner& runner, const JobHeader& header, ByteSource& body);

// The interpreter's arguments: -E -B -u -X utf8 <script> --job <folder>
// --model <model folder>.
std::vector<std::string> job_arguments(const std::filesystem::path& script, const std::filesystem::path& job_folder,
                                       const std::filesystem::path& model_folder);

// Why a job that left no output failed, in this order of preference: the
// last "QUILLMARK_ERROR " line, the last 12 lines of standard error when
// they hold more than white space, the newest recent error line, a signal,
// the exit code.
std::string job_failure_text(std::string_view stderr_text, const job_process::ProgressLineState& lines, std::int32_t status);

// python-job-<runner>.log in the log folder, or in the system's temporary
// folder when the application has none.
std::filesystem::path runner_log_path(const shell::AppHandle& app, std::string_view runner);
// Replaces the log whole (a temporary beside it, then a rename), so a link
// planted at its name is replaced, never followed. Errors are ignored.
void write_runner_log(const shell::AppHandle& app, std::string_view runner, std::string_view stderr_text);

// Steps of one run once the folder exists: the runner lock, the cancel
// check, the model check, the scripts, the process and its watchdog, the
// answer: the output opened (a regular file of 1 to largest_output bytes),
// which stays readable once the folder is gone.
Result<FileBytes> run_python_job(shell::AppHandle& app, PythonJobState& state, const std::filesystem::path& interpreter,
                                 const JobRunner& runner, std::uint64_t token, const JobCancelFlag& cancel,
                                 const std::filesystem::path& job_folder);

// The whole command: the header, the interpreter check, the runner and its
// inputs, the flag, the folder with the inputs copied from `body`, the run,
// the folder removed and the token forgotten.
Result<FileBytes> run_python_job_request(shell::AppHandle& app, PythonJobState& state, ByteSource& body);

}  // namespace quill::python_job

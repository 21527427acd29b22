// The line callbacks that connect run_job_process to the page, and the
// read of standard error after a job ended.
//
// Each is used by the one thread that runs the job; a state is not shared.
#pragma once

#include <string_view>

#include "job_process/progress_line.hpp"
#include "shell/app_handle.hpp"
#include "shell/channel.hpp"

namespace quill::job_process {

inline constexpr std::string_view k_python_job_progress_event = "python-job-progress";

// Python jobs: each event goes to every web view as "python-job-progress".
// An event that cannot be delivered is dropped.
void emit_python_job_line(ProgressLineState& state, shell::AppHandle& app, std::string_view piece);

// Media programs: each event goes over the command's `onEvent` channel; a
// failed send is ignored.
void send_media_job_line(ProgressLineState& state, shell::Channel& channel, std::string_view piece);

// After the process ended: standard error is read as more lines (behind any
// unterminated rest of standard output), the last line included, for the
// recent error lines only; the events are dropped.
void scan_error_lines(ProgressLineState& state, std::string_view stderr_text);

}  // namespace quill::job_process

/*
 * Feeds a job's text to the progress parser and turns each event into JSON for the whole app or
 * for one channel, or drops it where only error lines count.
 */
#include "job_process/job_lines.hpp"

namespace quill::job_process {

void emit_python_job_line(ProgressLineState& state, shell::AppHandle& app, std::string_view piece) {
    feed_progress_text(state, piece, [&](const MediaEvent& event) {
        (void)app.events().emit_all(k_python_job_progress_event, media_event_json(event));
    });
}

void send_media_job_line(ProgressLineState& state, shell::Channel& channel, std::string_view piece) {
    feed_progress_text(state, piece, [&](const MediaEvent& event) { (void)channel.send(media_event_json(event)); });
}

void scan_error_lines(ProgressLineState& state, std::string_view stderr_text) {
    const auto drop = [](const MediaEvent&) {};
    feed_progress_text(state, stderr_text, drop);
    // Only ended lines are parsed, so this break completes a last line that came without one.
    feed_progress_text(state, "\n", drop);
}

}  // namespace quill::job_process

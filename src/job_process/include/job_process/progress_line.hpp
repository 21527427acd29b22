// Progress of job processes, read from their output lines: numbered phases
// ("[2/5] Loading model"), step counters of progress bars and training loops,
// and the log phrases that mark the sampling, decoding and saving stages.
// The same parser keeps the last six lines that looked like errors, which
// callers use to word a failure.
//
// A ProgressLineState belongs to one job and one thread; no locking.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/strict_json.hpp"

namespace quill::job_process {

// The variants of MediaEvent, serialised with `type` first:
//   {"type":"stage","stage":"sample"}
//   {"type":"step","step":12,"steps":30}
//   {"type":"phase","index":2,"total":5,"name":"Loading model"}
struct StageEvent {
    std::string stage;  // "sample", "decode", "save"; the Python runner also sends "load"
    bool operator==(const StageEvent&) const = default;
};
struct StepEvent {
    std::uint32_t step = 0;
    std::uint32_t steps = 0;
    bool operator==(const StepEvent&) const = default;
};
struct PhaseEvent {
    std::uint32_t index = 0;
    std::uint32_t total = 0;
    std::string name;
    bool operator==(const PhaseEvent&) const = default;
};
using MediaEvent = std::variant<StageEvent, StepEvent, PhaseEvent>;

json::Json media_event_json(const MediaEvent& event);

inline constexpr std::size_t k_recent_error_lines = 6;

struct ProgressLineState {
    std::string pending;                     // text not yet ended by a line break
    std::vector<std::string> recent_errors;  // oldest first, at most six
    std::optional<std::string> last_stage;   // the last stage word sent
};

// One trimmed, non-empty line: the event it gives, if any. Records the line
// among the recent errors when it begins with "[E]" or contains "error" or
// "failed", and remembers a new stage.
std::optional<MediaEvent> parse_progress_line(ProgressLineState& state, std::string_view line);

// Appends `piece` to the pending text and parses every complete line: a line
// ends at a line feed or a carriage return alone (so each redraw of a
// progress bar is a line). Lines are trimmed; empty ones are skipped.
void feed_progress_text(ProgressLineState& state, std::string_view piece,
                        const std::function<void(const MediaEvent&)>& on_event);

}  // namespace quill::job_process

/*
 * Turns a job's raw output into stage, step and phase events. feed_progress_text joins the pieces,
 * cuts them into lines and gives each trimmed, non-empty line to parse_progress_line, which tries
 * the numbered phase, the progress bar, the step counter and the stage phrases in that order and
 * yields at most one event. ProgressLineState carries the unfinished line, the last stage and the
 * recent error lines from call to call, so the pieces of one stream must come in order.
 */
#include "job_process/progress_line.hpp"

#include <limits>

#include "core/utf8.hpp"
#include "job_process/utf8_stream.hpp"

namespace quill::job_process {

namespace {

std::optional<std::uint32_t> parse_number(std::string_view s) {
    // The limit keeps the narrowing cast below exact: 4294967295 passes and 4294967296 gives none.
    auto n = parse_unsigned(s, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "[2/5] Loading model /tmp/x": the name runs up to the first word that
// begins with "/".
std::optional<MediaEvent> numbered_phase(std::string_view line) {
    if (!line.starts_with('[')) return std::nullopt;
    const std::string_view rest = line.substr(1);
    const auto close = rest.find("] ");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = rest.substr(0, close);
    const auto slash = inner.find('/');
    // "[E] bad file" ends here, since its brackets hold no slash.
    if (slash == std::string_view::npos) return std::nullopt;
    auto index = parse_number(inner.substr(0, slash));
    auto total = parse_number(inner.substr(slash + 1));
    if (!index || !total) return std::nullopt;
    std::string name;
    for (std::string_view word : split_space(rest.substr(close + 2))) {
        if (word.starts_with('/')) break;
        if (!name.empty()) name += ' ';
        name += word;
    }
    return PhaseEvent{*index, *total, std::move(name)};
}

// A progress bar "... | 12/30 - 1.52s/it". `decided` is set when the bar
// parsed but its rate is not a step rate: then no later rule applies.
std::optional<MediaEvent> progress_bar(std::string_view line, bool& decided) {
    // The last bar sign is taken, since the drawing itself may stand between two of them.
    const auto bar = line.rfind('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::string_view tail = trim_unicode_white_space(line.substr(bar + 1));
    while (tail.ends_with("\x1b[K")) tail.remove_suffix(3);
    const auto dash = tail.find(" - ");
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view left = trim_unicode_white_space(tail.substr(0, dash));
    std::string_view right = tail.substr(dash + 3);
    // A further " - " ends the rate: "1.52s/it - 40s" leaves "1.52s/it", and without one the whole
    // rest is taken.
    const std::string_view rate = trim_unicode_white_space(right.substr(0, right.find(" - ")));
    const auto slash = left.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto step = parse_number(trim_unicode_white_space(left.substr(0, slash)));
    auto steps = parse_number(trim_unicode_white_space(left.substr(slash + 1)));
    if (!step || !steps) return std::nullopt;
    // Both counts are valid, so this is a bar: "| 3/9 - 20MB/s" gives no event, yet it must not be
    // read as a step or stage further on.
    decided = true;
    if (rate.ends_with("s/it") || rate.ends_with("it/s")) return StepEvent{*step, *steps};
    return std::nullopt;
}

// "step 4/20, loss 0.31" or "Step 4/20".
std::optional<MediaEvent> step_counter(std::string_view line) {
    auto at = line.find("step ");
    if (at == std::string_view::npos) at = line.find("Step ");
    if (at == std::string_view::npos) return std::nullopt;
    auto words = split_space(line.substr(at + 5));
    if (words.empty()) return std::nullopt;
    // For "step 4/20, loss 0.31" this is "4/20,"; the comma has to go because parse_unsigned
    // refuses it.
    const std::string_view word = words.front();
    const auto slash = word.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view right = word.substr(slash + 1);
    while (right.ends_with(',')) right.remove_suffix(1);
    auto step = parse_number(word.substr(0, slash));
    auto steps = parse_number(right);
    if (!step || !steps) return std::nullopt;
    return StepEvent{*step, *steps};
}

// The views returned point at string literals, so they outlive the line.
std::optional<std::string_view> stage_phrase(std::string_view line) {
    if (contains(line, "get_learned_condition completed")) return "sample";
    if (contains(line, "decode_first_stage")) return "decode";
    if (contains(line, "decoding ") && contains(line, "latent")) return "decode";
    if (contains(line, "save result")) return "save";
    return std::nullopt;
}

}  // namespace

json::Json media_event_json(const MediaEvent& event) {
    json::Json out = json::Json::object();
    if (auto* s = std::get_if<StageEvent>(&event)) {
        out["type"] = "stage";
        out["stage"] = s->stage;
    } else if (auto* st = std::get_if<StepEvent>(&event)) {
        out["type"] = "step";
        out["step"] = st->step;
        out["steps"] = st->steps;
    } else {
        const auto& p = std::get<PhaseEvent>(event);
        out["type"] = "phase";
        out["index"] = p.index;
        out["total"] = p.total;
        out["name"] = p.name;
    }
    return out;
}

std::optional<MediaEvent> parse_progress_line(ProgressLineState& state, std::string_view line) {
    if (line.starts_with("[E]") || contains(line, "error") || contains(line, "failed")) {
        // An error line is kept as a copy and still goes through the rules below, so it can give
        // an event as well.
        state.recent_errors.emplace_back(line);
        if (state.recent_errors.size() > k_recent_error_lines) state.recent_errors.erase(state.recent_errors.begin());
    }
    if (auto phase = numbered_phase(line)) return phase;
    bool decided = false;
    if (auto step = progress_bar(line, decided)) return step;
    if (decided) return std::nullopt;
    if (auto step = step_counter(line)) return step;
    auto stage = stage_phrase(line);
    // Only the latest stage is remembered: sample, sample, decode gives two events, and sample
    // after that a third.
    if (!stage || state.last_stage == *stage) return std::nullopt;
    state.last_stage = std::string(*stage);
    return StageEvent{std::string(*stage)};
}

void feed_progress_text(ProgressLineState& state, std::string_view piece,
                        const std::function<void(const MediaEvent&)>& on_event) {
    // A piece may end in the middle of a line: "step 4/2" waits here until "0" and a line break
    // arrive, then gives step 4 of 20.
    state.pending.append(piece);
    std::size_t from = 0;
    for (;;) {
        // A carriage return ends a line too, so a bar redrawn in place is reported each time; the
        // empty line inside a CR LF pair is skipped.
        const auto end = state.pending.find_first_of("\r\n", from);
        if (end == std::string::npos) break;
        // The parser and the callback leave `pending` alone until the erase below.
        const std::string_view line = trim_unicode_white_space(std::string_view(state.pending).substr(from, end - from));
        from = end + 1;
        if (line.empty()) continue;
        if (auto event = parse_progress_line(state, line)) on_event(*event);
    }
    // Drops the finished lines in one go; when no line ended, from is 0 and all the text stays.
    state.pending.erase(0, from);
}

}  // namespace quill::job_process

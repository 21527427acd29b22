/*
 * Checks how text printed by a job becomes phase, step and stage events, first line by line and
 * then through the functions that deliver them. A ProgressLineState is passed into each call and
 * carries what must outlive a line: the unfinished text, the last stage sent and the recent error
 * lines. feed_progress_text cuts pieces into lines and hands events to a callback, while
 * scan_error_lines drops them. The last two tests follow the same text to application events and
 * to a channel.
 */
#include "job_process/progress_line.hpp"

#include <gtest/gtest.h>

#include "headless_app.hpp"
#include "job_process/job_lines.hpp"

namespace quill::job_process {
namespace {

// An empty event means the line must be read without reporting anything.
struct LineCase {
    const char* line;
    std::optional<MediaEvent> event;
};

TEST(ParseProgressLine, Table) {
    // The bar ends with the terminal's erase-to-end-of-line sequence, and 12/30 must be found in
    // spite of it. The string is named because the table keeps only its pointer, so it has to live
    // as long as the table.
    const std::string bar = "  |==========>      | 12/30 - 1.52s/it\x1b[K";
    // The rows fix which rule wins. A phase name has its spaces collapsed and stops before the
    // first word starting with a slash, so "Saving model to /tmp/x more" gives "Saving model to".
    // A total of 99999999999 is beyond 32 bits and gives no event. A bar needs an iteration rate
    // after the dash; "3/10 - 12 MB" has none and even keeps the stage phrase behind it from
    // counting. A bar with unreadable numbers, or without the dash, still lets a later "step 2/4"
    // through.
    const std::vector<LineCase> cases = {
        // numbered phases
        {"[2/5] Loading model", PhaseEvent{2, 5, "Loading model"}},
        {"[1/3]   Encoding    prompt", PhaseEvent{1, 3, "Encoding prompt"}},
        {"[3/4] Saving /tmp/out.glb", PhaseEvent{3, 4, "Saving"}},
        {"[+3/4] Saving model to /tmp/x more", PhaseEvent{3, 4, "Saving model to"}},
        {"[0/0] x", PhaseEvent{0, 0, "x"}},
        {"[2/5]Loading", std::nullopt},
        {"[2/5/7] x", std::nullopt},
        {"[ 2/5] x", std::nullopt},
        {"[2/99999999999] x", std::nullopt},
        // progress bars
        {bar.c_str(), StepEvent{12, 30}},
        {"|####| 12/30 - 0.66it/s", StepEvent{12, 30}},
        {"|####| 7 / 9 - 3.1s/it - eta 4s", StepEvent{7, 9}},
        {"|====| 3/10 - 12 MB", std::nullopt},
        {"|====| 3/10 - 12 MB get_learned_condition completed", std::nullopt},
        {"45%|####   | 9/20 [00:03<00:04, 2.9it/s]", std::nullopt},
        {"45%|####   | 9/20 [00:03<00:04, 2.9it/s] step 9/20", StepEvent{9, 20}},
        {"|x| a/b - 1s/it step 2/4", StepEvent{2, 4}},  // bar does not parse: step rule
        // step counters
        {"step 4/20, loss 0.31", StepEvent{4, 20}},
        {"Step 4/20", StepEvent{4, 20}},
        {"training step 5/10,, lr 1e-4", StepEvent{5, 10}},
        {"step 4/x", std::nullopt},
        {"step  ", std::nullopt},
        // stage phrases
        {"decoding 1 latents", StageEvent{"decode"}},
        {"decoding frames", std::nullopt},
        {"save result to out.png", StageEvent{"save"}},
        {"nothing to see", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new state for each row keeps a stage sent by one row from silencing the same stage in
        // another.
        ProgressLineState state;
        EXPECT_EQ(parse_progress_line(state, c.line), c.event);
    }
}

// Only the last stage is compared, not a set of stages seen: sample, decode, sample gives three
// events, while sample directly after sample gives one.
TEST(ParseProgressLine, AStageIsSentOnceUntilAnotherStageCameBetween) {
    ProgressLineState state;
    const char* sample = "get_learned_condition completed, taking 0.12s";
    EXPECT_EQ(parse_progress_line(state, sample), MediaEvent(StageEvent{"sample"}));
    EXPECT_EQ(parse_progress_line(state, sample), std::nullopt);
    EXPECT_EQ(parse_progress_line(state, "[1/2] Other"), MediaEvent(PhaseEvent{1, 2, "Other"}));
    EXPECT_EQ(parse_progress_line(state, sample), std::nullopt);  // phases do not reset the stage
    EXPECT_EQ(parse_progress_line(state, "decode_first_stage"), MediaEvent(StageEvent{"decode"}));
    EXPECT_EQ(parse_progress_line(state, sample), MediaEvent(StageEvent{"sample"}));
    EXPECT_EQ(state.last_stage, "sample");
}

// Recording an error is separate from making an event, so a phase line that contains "error" is
// kept too.
TEST(ParseProgressLine, ErrorLinesAreRecordedAndBounded) {
    ProgressLineState state;
    EXPECT_EQ(parse_progress_line(state, "[E] out of memory"), std::nullopt);
    parse_progress_line(state, "[ERROR] model load failed");
    parse_progress_line(state, "Error: bad input");  // only lower-case "error" counts
    parse_progress_line(state, "[1/2] an error in a phase");
    EXPECT_EQ(state.recent_errors,
              (std::vector<std::string>{"[E] out of memory", "[ERROR] model load failed", "[1/2] an error in a phase"}));

    // The list holds the newest six lines, oldest first: after eight errors, numbers 1 and 2 have
    // been pushed out.
    ProgressLineState many;
    for (int i = 1; i <= 8; ++i) parse_progress_line(many, "error " + std::to_string(i));
    EXPECT_EQ(many.recent_errors,
              (std::vector<std::string>{"error 3", "error 4", "error 5", "error 6", "error 7", "error 8"}));
}

TEST(FeedProgressText, PiecesCarriageReturnsAndLineFeeds) {
    ProgressLineState state;
    std::vector<MediaEvent> events;
    auto collect = [&](const MediaEvent& e) { events.push_back(e); };
    // The first two pieces wait in the state until the carriage return ends the line, so the name
    // comes out as "Load" and not "Lo". A carriage return ends a line just as a line feed does,
    // which bars redrawn in place depend on.
    for (const char* piece : {"[1/2] Lo", "ad", "\r", "[2/2] Save", "\n"}) feed_progress_text(state, piece, collect);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], MediaEvent(PhaseEvent{1, 2, "Load"}));
    EXPECT_EQ(events[1], MediaEvent(PhaseEvent{2, 2, "Save"}));

    events.clear();
    // The pair "\r\n" merely adds an empty line, and blank lines give nothing. "step 3/3" has no
    // line end and must wait, since the next piece could still turn it into 3/30.
    feed_progress_text(state, "|#| 1/3 - 1s/it\r|#| 2/3 - 1s/it\r\n\r\n  \nstep 3/3", collect);
    EXPECT_EQ(events, (std::vector<MediaEvent>{StepEvent{1, 3}, StepEvent{2, 3}}));
    EXPECT_EQ(state.pending, "step 3/3");
}

TEST(ScanErrorLines, ReadsStandardErrorBehindTheRestOfStandardOutput) {
    ProgressLineState state;
    int events = 0;
    feed_progress_text(state, "loading and it ", [&](const MediaEvent&) { ++events; });
    // The waiting "loading and it " is joined to the first piece of this text, and the whole line
    // counts as an error because of "failed". The last line is taken without a newline, so nothing
    // stays pending.
    scan_error_lines(state, "failed badly\nerror one\nlast error without newline");
    EXPECT_EQ(events, 0);
    EXPECT_EQ(state.recent_errors,
              (std::vector<std::string>{"loading and it failed badly", "error one", "last error without newline"}));
    EXPECT_TRUE(state.pending.empty());
    scan_error_lines(state, "save result");  // events dropped, but the stage is noted
    EXPECT_EQ(state.last_stage, "save");
}

TEST(JobLines, PythonJobEventsGoToEveryWebView) {
    shell::testing::HeadlessApp app("/tmp/unused-progress");
    ProgressLineState state;
    // One call may carry several lines: three line feeds and one carriage return make four events,
    // sent in the order of the text.
    emit_python_job_line(state, app, "[1/3] Loading\nstep 2/8\n|x| 3/8 - 2it/s\rdecoding 4 latents\n");
    auto events = app.recorded_events().taken();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) {
        EXPECT_EQ(e.target, "*");
        EXPECT_EQ(e.event, "python-job-progress");
    }
    EXPECT_EQ(events[0].payload.dump(), R"({"type":"phase","index":1,"total":3,"name":"Loading"})");
    EXPECT_EQ(events[1].payload.dump(), R"({"type":"step","step":2,"steps":8})");
    EXPECT_EQ(events[3].payload.dump(), R"({"type":"stage","stage":"decode"})");

    app.recorded_events().fail_next(1);  // an undeliverable event is dropped
    emit_python_job_line(state, app, "step 1/2\nstep 2/2\n");
    // Taking the events also empties the record, so the single entry here is "step 2/2"; the
    // failed delivery of "step 1/2" neither stops the loop nor is repeated.
    events = app.recorded_events().taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), R"({"type":"step","step":2,"steps":2})");
}

TEST(JobLines, MediaJobEventsGoOverTheChannelAndAClosedChannelIsIgnored) {
    shell::testing::RecordingChannel channel(4);
    ProgressLineState state;
    // "save res" matches nothing until the second call completes the line as "save result", so
    // both calls must share one state.
    send_media_job_line(state, channel, "save res");
    send_media_job_line(state, channel, "ult\n");
    ASSERT_EQ(channel.messages().size(), 1u);
    EXPECT_EQ(channel.messages()[0].dump(), R"({"type":"stage","stage":"save"})");
    channel.close();
    // After the close no message is added, yet the line is still consumed, which the empty pending
    // text shows.
    send_media_job_line(state, channel, "step 1/2\n");
    EXPECT_EQ(channel.messages().size(), 1u);
    EXPECT_TRUE(state.pending.empty());
}

}  // namespace
}  // namespace quill::job_process

// The answer's text stream as pure functions: the stop texts with hold-back.
#include <gtest/gtest.h>

#include "local_ai/stop_strings.hpp"

namespace quill::local_ai {
namespace {

// Checks how stop texts are found in an answer that arrives in pieces. find_stop gives the start
// of the earliest match, and hold_back the length of a tail that could still grow into a stop.
// StopScanner applies both ideas across pushes: it emits the settled text, keeps the tail, and
// hands over what is left through take_pending.
TEST(StopTexts, EarliestStartAndHoldBack) {
    const std::vector<std::string> stops = {"###", "END", ""};
    EXPECT_EQ(find_stop("abc", stops), std::nullopt);
    // Position decides, not list order: END begins at 2 and ### at 5, so the answer is 2.
    EXPECT_EQ(find_stop("xxEND###", stops), 2u);
    EXPECT_EQ(find_stop("x###END", stops), 1u);
    EXPECT_EQ(hold_back("ab#", stops), 1u);
    EXPECT_EQ(hold_back("ab##", stops), 2u);
    EXPECT_EQ(hold_back("abEN", stops), 2u);
    EXPECT_EQ(hold_back("abc", stops), 0u);
    EXPECT_EQ(hold_back("a#b", stops), 0u);
    // Hold-back starts at character positions only.
    EXPECT_EQ(hold_back("\xc3\xa9", {"\xa9z"}), 0u);
}

TEST(StopTexts, ScannerSendsWhatCannotBeginAStop) {
    struct Step {
        std::string piece;
        std::string emit;
        bool stopped;
    };
    struct Case {
        const char* name;
        std::vector<std::string> stops;
        std::vector<Step> steps;
        std::string pending_at_end;
    };
    const Case cases[] = {
        {"a held hash sign goes out with the next piece",
         {"###", "END"},
         {{"ab#", "ab", false}, {"x", "#x", false}},
         ""},
        {"two more hash signs complete the stop",
         {"###", "END"},
         {{"ab#", "ab", false}, {"##", "", true}},
         ""},
        {"stop inside one piece: the text before it only",
         {"END"},
         {{"the END of it", "the ", true}},
         ""},
        {"the earliest stop wins",
         {"b", "a"},
         {{"xab", "x", true}},
         ""},
        {"empty stops are ignored",
         {""},
         {{"abc", "abc", false}},
         ""},
        {"a tail still held when the answer ends",
         {"END"},
         {{"and E", "and ", false}, {"N", "", false}},
         "EN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One scanner serves all steps of a case because the held tail carries over: "ab#" keeps
        // "#", and "x" then yields "#x".
        StopScanner scanner(c.stops);
        for (const auto& s : c.steps) {
            auto step = scanner.push(s.piece);
            EXPECT_EQ(step.emit, s.emit) << s.piece;
            EXPECT_EQ(step.stopped, s.stopped) << s.piece;
        }
        // Nothing is pending after a stop; the stop text and whatever followed it are dropped.
        EXPECT_EQ(scanner.take_pending(), c.pending_at_end);
    }
}

}  // namespace
}  // namespace quill::local_ai

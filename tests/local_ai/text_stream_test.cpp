// The answer's text stream as pure functions: the streaming UTF-8 decoder
// and the stop texts with hold-back.
#include <gtest/gtest.h>

#include "local_ai/stop_strings.hpp"
#include "local_ai/utf8.hpp"

namespace quill {
namespace {

const std::string FFFD = "\xef\xbf\xbd";

TEST(Utf8StreamDecoderTest, CharactersSplitAcrossPiecesComeOutWhole) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> out;  // what each feed gives
    };
    const Case cases[] = {
        {{"h", "i"}, {"h", "i"}},
        {{"\xc3", "\xa9t\xc3\xa9"}, {"", "\xc3\xa9t\xc3\xa9"}},             // é split after its lead byte
        {{"\xe2\x82", "\xac"}, {"", "\xe2\x82\xac"}},                      // € in two pieces
        {{"\xf0", "\x9f", "\x98", "\x80!"}, {"", "", "", "\xf0\x9f\x98\x80!"}},  // 😀 byte by byte
        {{"a\xff", "b"}, {"a" + FFFD, "b"}},                                // invalid byte
        {{"\xe2\x82", "x"}, {"", FFFD + "x"}},                              // truncated sequence ends at x
        {{"\xed\xa0\x80"}, {FFFD + FFFD + FFFD}},                           // surrogate: three errors
        {{"\xf0\x80"}, {FFFD + FFFD}},                                      // overlong lead
        {{"\xc3\xa9\xc3"}, {"\xc3\xa9"}},                                   // the unfinished tail stays
    };
    for (const auto& c : cases) {
        Utf8StreamDecoder d;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(d.feed(c.pieces[i]), c.out[i]) << i;
    }
}

TEST(Utf8StreamDecoderTest, LossyAndValidity) {
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("cut \xe2\x82"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
    EXPECT_EQ(utf8_lossy("a\xe2\x82"), "a" + FFFD);
    EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(StopTexts, EarliestStartAndHoldBack) {
    const std::vector<std::string> stops = {"###", "END", ""};
    EXPECT_EQ(find_stop("abc", stops), std::nullopt);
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
        StopScanner scanner(c.stops);
        for (const auto& s : c.steps) {
            auto step = scanner.push(s.piece);
            EXPECT_EQ(step.emit, s.emit) << s.piece;
            EXPECT_EQ(step.stopped, s.stopped) << s.piece;
        }
        EXPECT_EQ(scanner.take_pending(), c.pending_at_end);
    }
}

}  // namespace
}  // namespace quill

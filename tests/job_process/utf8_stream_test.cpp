/*
 * Checks the decoding of UTF-8 that arrives in arbitrary pieces, and the text helpers for trimming
 * and splitting. The stream decoder returns what is complete and leaves an unfinished character in
 * a pending string, which the caller must pass back with the next piece. The lossy form has no
 * next piece, so it replaces such a remainder.
 */
#include "job_process/utf8_stream.hpp"

#include <gtest/gtest.h>

namespace quill::job_process {
namespace {

const std::string k_fffd = "\xEF\xBF\xBD";

struct StreamCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> outputs;  // what each piece gives
    std::string left_pending;
};

TEST(DecodeUtf8Stream, PiecesTable) {
    // Bad bytes are replaced one by one, but a cut-off valid start such as E2 82 before "A" gives
    // a single replacement. Literals like "\x82" "A" are split because a hex escape would
    // otherwise take the letter as another digit.
    const std::vector<StreamCase> cases = {
        {"ascii", {"abc", "def"}, {"abc", "def"}, ""},
        {"3-byte char split 1+2", {"x\xE2", "\x82\xAC y"}, {"x", "\xE2\x82\xAC y"}, ""},
        {"3-byte char split 2+1", {"\xE2\x82", "\xAC"}, {"", "\xE2\x82\xAC"}, ""},
        {"4-byte char over three pieces", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}, ""},
        {"invalid byte in the middle", {"a\xFF" "b"}, {"a" + k_fffd + "b"}, ""},
        {"lone continuation bytes", {"\x80\x80z"}, {k_fffd + k_fffd + "z"}, ""},
        {"truncated sequence followed by ascii", {"\xE2\x82" "A"}, {k_fffd + "A"}, ""},
        {"surrogate encoding is invalid", {"\xED\xA0\x80"}, {k_fffd + k_fffd + k_fffd}, ""},
        {"overlong lead byte", {"\xC0\xAF"}, {k_fffd + k_fffd}, ""},
        {"incomplete at the end stays pending", {"ok\xF0\x9F\x98"}, {"ok"}, "\xF0\x9F\x98"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pending;
        ASSERT_EQ(c.pieces.size(), c.outputs.size());
        // The pieces share one pending string, so their order matters.
        for (std::size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(decode_utf8_stream(pending, c.pieces[i]), c.outputs[i]);
        EXPECT_EQ(pending, c.left_pending);
    }
}

TEST(DecodeUtf8Stream, LossyEndReplacesAnIncompleteCharacterOnce) {
    EXPECT_EQ(decode_utf8_lossy("end\xE2\x82"), "end" + k_fffd);
    EXPECT_EQ(decode_utf8_lossy("\xF0\x9F\x98"), k_fffd);
    EXPECT_EQ(decode_utf8_lossy("fine \xE2\x82\xAC"), "fine \xE2\x82\xAC");
}

TEST(TrimOutputTail, KeepsTheLastMebibyteFromACharacterBoundary) {
    std::string short_text(k_output_tail_bytes, 'a');
    trim_output_tail(short_text);
    EXPECT_EQ(short_text.size(), k_output_tail_bytes);

    // "é" is two bytes; one leading "x" makes the plain cut fall inside one.
    std::string text = "x";
    for (int i = 0; i < 600'000; ++i) text += "\xC3\xA9";
    text += "END";
    trim_output_tail(text);
    // With a limit of 1,048,576, the 1,200,004 bytes would be cut at offset 151,428, the second
    // byte of an "é". The cut moves on by one and leaves 1,048,575 bytes.
    EXPECT_LE(text.size(), k_output_tail_bytes);
    EXPECT_GE(text.size(), k_output_tail_bytes - 1);
    EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xC3);
    EXPECT_TRUE(text.ends_with("END"));
}

TEST(TrimSpace, UnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode_white_space(" \t\r\n x y \v\f"), "x y");
    // No-break, ideographic and thin spaces count as white space.
    EXPECT_EQ(trim_unicode_white_space("\xC2\xA0\xE3\x80\x80word\xE2\x80\x89"), "word");
    EXPECT_EQ(trim_unicode_white_space("\x1b[K"), "\x1b[K");  // ESC is not white space
    EXPECT_EQ(trim_unicode_white_space("   "), "");
    EXPECT_EQ(trim_unicode_white_space_start("  a b "), "a b ");
    // A run of mixed spaces is one separator and yields no empty words.
    auto words = split_space("  Encoding \xC2\xA0  prompt\t/tmp/x ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "Encoding");
    EXPECT_EQ(words[1], "prompt");
    EXPECT_EQ(words[2], "/tmp/x");
}

}  // namespace
}  // namespace quill::job_process

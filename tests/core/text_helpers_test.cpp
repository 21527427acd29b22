// The shared text and number helpers of core: saturating arithmetic at its
// edges, hexadecimal digits and percent-decoding, code points and paths as
// text, trimming and character boundaries, and ASCII case folding.
#include <gtest/gtest.h>

#include "core/ascii.hpp"
#include "core/decimal_text.hpp"
#include "core/hex.hpp"
#include "core/saturating.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "decimal_comma_locale.hpp"

#include <fcntl.h>

#include <optional>

namespace quill {
namespace {

// Under a decimal-comma locale, as on a German desktop, the point stays.
TEST(DecimalText, FixedDigitsAndReadingIgnoreTheLocale) {
    testing::DecimalCommaLocale comma;
    // Without an active comma locale the checks below would pass even for code that follows the
    // locale, so a machine lacking it fails here instead of proving nothing.
    ASSERT_TRUE(comma.active()) << "de_DE.UTF-8 is not installed: run scripts/setup.sh";
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // Digits are rounded, not cut, and padded: 10 gives "10.0". 6.449999999 gives "6.4", since it
    // is rounded once from the full value and not first to 6.45. 0.05 gives "0.1" because the
    // nearest double lies slightly above 0.05. 1e20 is beyond 64-bit integers and still prints in
    // full, without an exponent.
    const Case cases[] = {
        {12.5, 1, "12.5"}, {10, 1, "10.0"}, {12.34f, 1, "12.3"}, {6.449999999, 1, "6.4"}, {1.23456789, 2, "1.23"},
        {-0.25, 2, "-0.25"}, {1e20, 0, "100000000000000000000"}, {0.05, 1, "0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_decimal(c.value, c.decimals), c.text) << c.value;
    EXPECT_EQ(parse_decimal("12.5"), 12.5);
    EXPECT_EQ(parse_decimal("-0.001"), -0.001);
    // The comma is refused even though the active locale would take it. The next two lines show
    // that the whole text must be a number, so trailing characters and empty text give no value.
    EXPECT_EQ(parse_decimal("12,5"), std::nullopt);
    EXPECT_EQ(parse_decimal("12.5x"), std::nullopt);
    EXPECT_EQ(parse_decimal(""), std::nullopt);
}

TEST(Saturating, StopsAtTheLargestValue) {
    struct Case {
        std::uint64_t a, b, sum, product;
    };
    // The last two rows straddle the limit of a product. 2^32 times 2^32 is 2^64, one more than
    // fits, and is clamped. (2^32 - 1) times (2^32 + 1) is 2^64 - 1, which is the largest value
    // itself and is reached without overflow.
    const Case cases[] = {
        {0, 0, 0, 0},
        {2, 3, 5, 6},
        {k_u64_max, 0, k_u64_max, 0},
        {0, k_u64_max, k_u64_max, 0},
        {k_u64_max, 1, k_u64_max, k_u64_max},
        {k_u64_max - 1, 1, k_u64_max, k_u64_max - 1},
        {1ull << 32, 1ull << 32, 1ull << 33, k_u64_max},
        {(1ull << 32) - 1, (1ull << 32) + 1, (1ull << 33), k_u64_max},
    };
    // Both orders are tried, since an overflow test that looks at just one operand, or divides by
    // one that is zero, can be right one way round and wrong the other.
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(saturating_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
    }
}

TEST(Saturating, SubtractionStopsAtZero) {
    struct Case {
        std::uint64_t a, b, difference;
    };
    // Plain unsigned subtraction would wrap: 0 minus the largest value would give 1, and 3 - 5 a
    // huge number.
    const Case cases[] = {
        {5, 3, 2}, {3, 5, 0}, {7, 7, 0}, {0, k_u64_max, 0}, {k_u64_max, 0, k_u64_max}, {k_u64_max, k_u64_max - 1, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
}

TEST(Saturating, ScaleRoundsDownAndClamps) {
    EXPECT_EQ(saturating_scale(1000, 0.8), 800u);
    // 1.5 becomes 1: the fraction is dropped, not rounded.
    EXPECT_EQ(saturating_scale(3, 0.5), 1u);
    // Converting a negative or NaN double to an unsigned integer is undefined in C++, so these
    // cases have to be settled before the conversion. Both give 0.
    EXPECT_EQ(saturating_scale(100, -1.0), 0u);
    EXPECT_EQ(saturating_scale(100, std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(saturating_scale(k_u64_max, 1.25), k_u64_max);
    // 2^62 times 4 is exactly 2^64, the first value that no longer fits.
    EXPECT_EQ(saturating_scale(1ull << 62, 4.0), k_u64_max);
}

TEST(Utf8, PathTextReplacesWhatIsNoUtf8) {
    EXPECT_EQ(path_text("/home/ann/caf\xc3\xa9.txt"), "/home/ann/caf\xc3\xa9.txt");
    // The literal is split before the b because a hex escape takes every hex digit that follows,
    // and b is one. The stray byte becomes the three bytes of U+FFFD.
    EXPECT_EQ(path_text("/tmp/a\xff" "b"), "/tmp/a\xEF\xBF\xBD" "b");
    // Joins a cut-off three-byte character with an encoded surrogate. Only the validity of the
    // result is checked, not how many replacement characters it holds.
    EXPECT_TRUE(is_valid_utf8(path_text(std::string("\xe2\x82") + "x\xed\xa0\x80")));
}

// Only 'A' to 'Z' move: the neighbours '@' and '[' and every byte of a
// UTF-8 sequence (capital A with grave, dotted capital I) stay.
TEST(Ascii, LowerFoldsOnlyTheAsciiCapitals) {
    EXPECT_EQ(ascii_lower("Content-Type"), "content-type");
    EXPECT_EQ(ascii_lower("@AZ[`az{"), "@az[`az{");
    EXPECT_EQ(ascii_lower("\xc3\x80 \xc4\xb0STANBUL"), "\xc3\x80 \xc4\xb0stanbul");
    // The length is passed because a view built from a plain literal would end at the NUL; folding
    // must carry on past it.
    EXPECT_EQ(ascii_lower(std::string_view("N\0O", 3)), std::string_view("n\0o", 3));
    // The single-character overload has to stay usable in constant expressions, or this no longer
    // compiles.
    static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('1') == '1');
}

TEST(Hex, DigitValuesAndPercentDecoding) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // '/' is the character just before '0' and 'g' the one just after 'f', which catches range
    // checks that are off by one. The cast prints the code, since NUL would not show.
    for (char c : {'g', 'G', ' ', '%', '\0', '/'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
    struct Case {
        std::string text, decoded;
    };
    // The lenient decoder never fails: a percent sign without two hex digits is copied, and
    // reading resumes at the very next character. So in "%%41" the first sign stays, "%41" is then
    // read as A, and the result is "%A".
    const Case cases[] = {
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"%2F%2f", "//"},
        {"%E2%82%AC", "\xE2\x82\xAC"},
        {"%ff", "\xff"},          // bytes, not necessarily UTF-8
        {"100%", "100%"},          // no digits after it
        {"%4", "%4"},              // one digit only
        {"%zz%41", "%zzA"},        // a bad escape stays, the next is read
        {"%%41", "%A"},
        {std::string("%00", 3), std::string("\0", 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

TEST(Hex, StrictPercentDecodingRefusesALoneEscape) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    // The last four rows also appear in the lenient table, where they decode to some text. Here
    // one bad escape refuses the whole input, even when a good one follows as in "%zz%41".
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a%20b%2f", "a b/"},
        {"%ff", "\xff"},  // bytes, not necessarily UTF-8
        {std::string("%00", 3), std::string("\0", 1)},
        {"100%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz%41", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_strict(c.text), c.decoded) << c.text;
}

TEST(Utf8, CodePointsReadAndWritten) {
    struct Case {
        std::string text;
        char32_t cp;
        // Bytes to step over. Every malformed row has 1, so a loop that advances by len always
        // moves on and tries again at the next byte.
        std::size_t len;
    };
    const Case cases[] = {
        {"A", U'A', 1},
        {"\xc3\xa9!", 0xE9, 2},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xf0\x9f\x8e\xac", 0x1F3AC, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"\xc3", 0xFFFD, 1},              // cut short
        {"\xc0\x80", 0xFFFD, 1},          // overlong
        {"\xed\xa0\x80", 0xFFFD, 1},     // a surrogate
        {"\xf4\x90\x80\x80", 0xFFFD, 1}, // past U+10FFFF
        {"\x80", 0xFFFD, 1},
    };
    for (const auto& c : cases) {
        const Utf8Char got = decode_utf8_at(c.text, 0);
        EXPECT_EQ(got.cp, c.cp) << c.text;
        EXPECT_EQ(got.len, c.len) << c.text;
        // Malformed rows cannot be written back: U+FFFD encodes to three bytes of its own, not to
        // the bytes that were read.
        if (c.cp == 0xFFFD) continue;
        std::string written;
        append_utf8(written, c.cp);
        EXPECT_EQ(written, c.text.substr(0, c.len)) << c.text;
    }
    // Writing is more lenient than reading: 0xD800 is encoded as it stands, though the table above
    // shows that decode_utf8_at refuses those bytes. A value past U+10FFFF becomes the replacement
    // character.
    std::string odd;
    append_utf8(odd, 0xD800);
    EXPECT_EQ(odd, "\xed\xa0\x80");  // a lone surrogate keeps its value
    odd.clear();
    append_utf8(odd, 0x110000);
    EXPECT_EQ(odd, "\xEF\xBF\xBD");
    for (char32_t c : {U' ', U'\t', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x2003}, char32_t{0x3000}})
        EXPECT_TRUE(is_unicode_white_space(c)) << std::uint32_t(c);
    // U+200B, U+FEFF and U+180E are invisible but do not carry the White_Space property, so a test
    // by looks would get them wrong.
    for (char32_t c : {U'a', char32_t{0x08}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}})
        EXPECT_FALSE(is_unicode_white_space(c)) << std::uint32_t(c);
}

TEST(Utf8, CountsAndCutsByCharacters) {
    struct Case {
        std::string text;
        std::size_t chars;
        std::string first_two;
    };
    // Counts are in characters, not bytes. The fifth row holds characters of 3, 4 and 1 bytes, 8
    // in all, and its first two take up 7.
    const Case cases[] = {
        {"", 0, ""},
        {"ab", 2, "ab"},
        {"abc", 3, "ab"},
        {"\xc3\xa9t\xc3\xa9", 3, "\xc3\xa9t"},
        {"\xe2\x82\xac\xf0\x9f\x8e\xac!", 3, "\xe2\x82\xac\xf0\x9f\x8e\xac"},
        {"\xe3\x80\x80", 1, "\xe3\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_char_count(c.text), c.chars) << c.text;
        // Asking for more characters than there are returns the whole text, as the empty and the
        // one-character rows show.
        EXPECT_EQ(utf8_prefix(c.text, 2), c.first_two) << c.text;
        EXPECT_EQ(utf8_prefix(c.text, 0), "") << c.text;
        EXPECT_EQ(utf8_prefix(c.text, c.chars), c.text) << c.text;
    }
}

TEST(Utf8, TrimsTheWhiteSpacePropertyAtEitherEnd) {
    struct Case {
        // start and end hold the text trimmed at that end alone; both is trimmed at the two ends.
        std::string_view text, both, start, end;
    };
    // In the row ending in \xe3\x80 those bytes are the first two of U+3000. Incomplete, they are
    // no white space, and they also shield the space before them, so end trimming changes nothing
    // there.
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\r\n\v\f", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        // NEL, no-break space, ogham space, en quad, hair space, line and
        // paragraph separators, narrow no-break, medium mathematical, ideographic.
        {"\u0085\u00a0\u1680\u2000\u200a\u2028x\u2029\u202f\u205f\u3000", "x",
         "x\u2029\u202f\u205f\u3000", "\u0085\u00a0\u1680\u2000\u200a\u2028x"},
        // Not white space: zero-width space, word joiner, BOM, and U+200B's neighbour.
        {"\u200bx\u2060", "\u200bx\u2060", "\u200bx\u2060", "\u200bx\u2060"},
        {"\ufeff x \ufeff", "\ufeff x \ufeff", "\ufeff x \ufeff", "\ufeff x \ufeff"},
        // Bytes that are not UTF-8 are not white space, an overlong space
        // included, and a character cut short at the end stays.
        {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
        {" x \xe3\x80", "x \xe3\x80", "x \xe3\x80", " x \xe3\x80"},
        {"\x80 ", "\x80", "\x80 ", "\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_white_space(c.text), c.both) << c.text;
        EXPECT_EQ(trim_unicode_white_space_start(c.text), c.start) << c.text;
        EXPECT_EQ(trim_unicode_white_space_end(c.text), c.end) << c.text;
    }
}

TEST(Utf8, StepsToCharacterBoundaries) {
    const std::string_view text = "a\u00e9\u20ac\U0001f600";  // 1, 2, 3 and 4 bytes
    // starts[i] is the start of the character that byte i belongs to. next[i] is the first
    // boundary at or after i, so an index already on a boundary maps to itself: next[3] is 3,
    // while next[4] is 6.
    const std::size_t starts[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6};
    const std::size_t next[] = {0, 1, 3, 3, 6, 6, 6, 10, 10, 10};
    for (std::size_t i = 0; i < text.size(); ++i) {
        EXPECT_EQ(utf8_char_start(text, i), starts[i]) << i;
        EXPECT_EQ(utf8_next_char_start(text, i), next[i]) << i;
    }
    // The end of the text counts as a boundary.
    EXPECT_EQ(utf8_next_char_start(text, text.size()), text.size());
    // Byte 8 lies in the character that starts at 6, but the third argument stops the walk back at
    // 7.
    EXPECT_EQ(utf8_char_start(text, 8, 7), 7u);  // never below the floor
    // With no lead byte to find, the walk back ends at the start of the text.
    EXPECT_EQ(utf8_char_start("\x80\x80", 1), 0u);
    EXPECT_TRUE(is_utf8_continuation('\x80'));
    EXPECT_FALSE(is_utf8_continuation('\xc3'));
    EXPECT_FALSE(is_utf8_continuation('a'));
}

TEST(UniqueFd, ClosesOnceAndReportsTheClose) {
    // /dev/null can be opened without creating a file, so the test leaves nothing behind.
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const int raw = fd.get();
    UniqueFd moved(std::move(fd));
    // Moving empties the source; if both kept the number, it would be closed twice.
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_FALSE(moved.close());
    EXPECT_FALSE(moved);
    // Asks the system and not the wrapper. It works because nothing opened in between could have
    // been given the same number.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
    EXPECT_FALSE(moved.close());           // nothing left to close
}

}  // namespace
}  // namespace quill

// The shared text and number helpers of core: saturating arithmetic at its
// edges, hexadecimal digits and percent-decoding, paths as text, and ASCII
// case folding.
#include <gtest/gtest.h>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/saturating.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>

namespace quill {
namespace {

TEST(Saturating, StopsAtTheLargestValue) {
    struct Case {
        std::uint64_t a, b, sum, product;
    };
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
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(saturating_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
    }
}

TEST(Saturating, ScaleRoundsDownAndClamps) {
    EXPECT_EQ(saturating_scale(1000, 0.8), 800u);
    EXPECT_EQ(saturating_scale(3, 0.5), 1u);
    EXPECT_EQ(saturating_scale(100, -1.0), 0u);
    EXPECT_EQ(saturating_scale(100, std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(saturating_scale(k_u64_max, 1.25), k_u64_max);
    EXPECT_EQ(saturating_scale(1ull << 62, 4.0), k_u64_max);
}

TEST(Utf8, PathTextReplacesWhatIsNoUtf8) {
    EXPECT_EQ(path_text("/home/ann/caf\xc3\xa9.txt"), "/home/ann/caf\xc3\xa9.txt");
    EXPECT_EQ(path_text("/tmp/a\xff" "b"), "/tmp/a\xEF\xBF\xBD" "b");
    EXPECT_TRUE(is_valid_utf8(path_text(std::string("\xe2\x82") + "x\xed\xa0\x80")));
}

// Only 'A' to 'Z' move: the neighbours '@' and '[' and every byte of a
// UTF-8 sequence (capital A with grave, dotted capital I) stay.
TEST(Ascii, LowerFoldsOnlyTheAsciiCapitals) {
    EXPECT_EQ(ascii_lower("Content-Type"), "content-type");
    EXPECT_EQ(ascii_lower("@AZ[`az{"), "@az[`az{");
    EXPECT_EQ(ascii_lower("\xc3\x80 \xc4\xb0STANBUL"), "\xc3\x80 \xc4\xb0stanbul");
    EXPECT_EQ(ascii_lower(std::string_view("N\0O", 3)), std::string_view("n\0o", 3));
    static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('1') == '1');
}

TEST(Hex, DigitValuesAndPercentDecoding) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    for (char c : {'g', 'G', ' ', '%', '\0', '/'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
    struct Case {
        std::string text, decoded;
    };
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

TEST(UniqueFd, ClosesOnceAndReportsTheClose) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const int raw = fd.get();
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_FALSE(moved.close());
    EXPECT_FALSE(moved);
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
    EXPECT_FALSE(moved.close());           // nothing left to close
}

}  // namespace
}  // namespace quill

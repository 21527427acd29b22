// The shared text and number helpers of core: saturating arithmetic at its
// edges, hexadecimal digits and percent-decoding, and paths as text.
#include <gtest/gtest.h>

#include "core/saturating.hpp"
#include "core/utf8.hpp"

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

}  // namespace
}  // namespace quill

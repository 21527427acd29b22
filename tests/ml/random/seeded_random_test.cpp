// The seeded generator's own contract; its xoshiro256** stream and normals
// are checked against a second implementation in the picture engine's
// scheduler tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ml/seeded_random.hpp"

namespace {

using quill::ml::SeededRandom;
using quill::ml::splitmix64;

TEST(SeededRandom, Splitmix64GivesThePublishedSequence) {
    std::uint64_t state = 1234567;
    const std::vector<std::uint64_t> expected = {6457827717110365317ull, 3203168211198807973ull,
                                                 9817491932198370423ull, 4593380528125082431ull,
                                                 16408922859458223821ull};
    for (std::uint64_t v : expected) EXPECT_EQ(splitmix64(state), v);
    EXPECT_EQ(state, 1234567 + 5 * 0x9e3779b97f4a7c15ull);
}

// Both uniform forms take the top 53 bits of the same draw: [0, 1) as
// k / 2^53, (0, 1] as (k + 1) / 2^53.
TEST(SeededRandom, TheTwoUniformFormsShareTheirBits) {
    for (std::uint64_t seed : {0ull, 1ull, 42ull, ~0ull}) {
        SeededRandom bits(seed), below(seed), above(seed);
        for (int i = 0; i < 1000; ++i) {
            const double k = static_cast<double>(bits.next_u64() >> 11);
            const double u = below.next_uniform(), v = above.next_unit();
            ASSERT_EQ(u, k * 0x1.0p-53) << seed;
            ASSERT_EQ(v, (k + 1) * 0x1.0p-53) << seed;
            ASSERT_GE(u, 0.0);
            ASSERT_LT(u, 1.0);
            ASSERT_GT(v, 0.0);
            ASSERT_LE(v, 1.0);
        }
    }
}

TEST(SeededRandom, FillNormalContinuesTheSameStream) {
    SeededRandom one(11), many(11);
    std::vector<float> out(7);
    many.fill_normal(out);
    for (float v : out) EXPECT_EQ(v, static_cast<float>(one.next_normal()));
    // The odd count left the pair's sine for the next call.
    EXPECT_EQ(many.next_normal(), one.next_normal());
}

}  // namespace

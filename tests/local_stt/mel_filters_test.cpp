// The embedded mel filter banks against the numpy reference of the front
// end, and against a value of the table published with the reference front
// end.
#include <gtest/gtest.h>

#include "local_stt/mel_filters.hpp"
#include "stt_fixture.hpp"

namespace {

using namespace quill::local_stt;
using namespace quill::local_stt::testing;

class MelFilters : public ::testing::TestWithParam<int> {};

TEST_P(MelFilters, MatchTheNumpySlaneyBank) {
    const int bins = GetParam();
    auto ours = mel_filter_bank(bins);
    ASSERT_TRUE(ours);
    ASSERT_EQ(ours->size(), static_cast<std::size_t>(bins) * k_mel_fft_bins);
    auto ref = mel_reference({"filters", std::to_string(bins)});
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    const std::vector<float> want = floats_of(ref.out);
    ASSERT_EQ(want.size(), ours->size());
    int nonzero_rows = 0;
    for (int m = 0; m < bins; ++m) {
        float row_max = 0;
        for (int k = 0; k < k_mel_fft_bins; ++k) {
            const std::size_t i = static_cast<std::size_t>(m) * k_mel_fft_bins + k;
            EXPECT_NEAR((*ours)[i], want[i], 1e-7f + 1e-6f * std::abs(want[i])) << "bin " << m << ", fft bin " << k;
            row_max = std::max(row_max, (*ours)[i]);
        }
        if (row_max > 0) ++nonzero_rows;
    }
    // With 128 bins the lowest triangles are narrower than an FFT bin, so
    // some rows of the published 128-bin table are empty too.
    EXPECT_GT(nonzero_rows, bins * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MelFilters, ::testing::Values(80, 128));

TEST(MelFilterTables, HoldThePublishedValuesAndSizes) {
    auto bank = mel_filter_bank(80);
    ASSERT_TRUE(bank);
    // The first triangle of the published 80-bin table peaks at FFT bin 1.
    EXPECT_NEAR((*bank)[1], 0.02486259f, 1e-7f);
    EXPECT_EQ((*bank)[0], 0.0f);
    EXPECT_EQ(bank->size() * 4, 64320u);
    EXPECT_EQ(mel_filter_bank(128)->size() * 4, 102912u);
    EXPECT_FALSE(mel_filter_bank(100));
    EXPECT_FALSE(mel_filter_bank(0));
}

}  // namespace

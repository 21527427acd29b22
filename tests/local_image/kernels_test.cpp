// The picture engine's own CPU kernels against plain loops summed in 64-bit
// floats: the direct convolution (whole and masked strips, both picture
// edges, strips of several rows of narrow planes, channel blocks with a
// tail, 1x1 and 3x3 kernels, 16-bit kernels, batches, a bias row per batch
// item, a residual, the picture enlarged twice first) and the fused group
// norm (with and without SiLU, runs that 16 does not divide) and the
// attention (heads shorter than a vector, one and several chunks of 64
// values, key tiles and query blocks with tails, one and many heads,
// batches, scores far apart), each split into thread shares that must cover
// the output exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "attention_kernel.hpp"
#include "avx512.hpp"
#include "direct_conv.hpp"
#include "ggml.h"
#include "group_norm_kernel.hpp"
#include "kernel_values.hpp"

namespace {

namespace kernels = quill::local_image::kernels;

using quill::local_image::testing::values;

// Every share of `nth` into an output first filled with NaN: a place no
// share writes stays NaN, which the comparisons then catch.
template <typename Run>
std::vector<float> run_shares(std::size_t out_size, int nth, Run run) {
    std::vector<float> out(out_size, std::numeric_limits<float>::quiet_NaN());
    for (int ith = 0; ith < nth; ++ith) run(out.data(), ith, nth);
    return out;
}

void expect_close(const std::vector<float>& ours, const std::vector<double>& ref, double tolerance,
                  const std::string& what) {
    ASSERT_EQ(ours.size(), ref.size()) << what;
    double worst = 0, spread = 0;
    std::size_t unset = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        if (std::isnan(ours[i])) ++unset;
        worst = std::max(worst, std::abs(ours[i] - ref[i]));
        spread = std::max(spread, std::abs(ref[i]));
    }
    EXPECT_EQ(unset, 0u) << what << ": places no share wrote";
    EXPECT_LE(worst, tolerance * spread) << what << ": worst difference " << worst << " of " << spread;
}

enum class Bias { none, shared, per_item };

struct ConvCase {
    std::int64_t width, height, in_channels, out_channels, batch;
    int kernel, padding;
    bool half;
    Bias bias;
    bool addend;
    int threads;
    bool upsampled = false;
};

std::string name_of(const ConvCase& c) {
    return "w" + std::to_string(c.width) + "h" + std::to_string(c.height) + "c" + std::to_string(c.in_channels) + "to" +
           std::to_string(c.out_channels) + "k" + std::to_string(c.kernel) + "n" + std::to_string(c.batch) +
           (c.half ? "f16" : "") + (c.bias == Bias::none ? "nobias" : c.bias == Bias::per_item ? "itembias" : "") +
           (c.addend ? "addend" : "") + (c.upsampled ? "up" : "") + "t" + std::to_string(c.threads);
}

// `bias` holds no value, one per output channel, or one per channel and
// batch item; `addend` is empty or of the output's size.
std::vector<double> reference_conv(const kernels::ConvGeometry& g, const std::vector<float>& in,
                                   const std::vector<float>& kernel, const std::vector<float>& bias,
                                   const std::vector<float>& addend) {
    const std::int64_t ow = g.out_width(), oh = g.out_height(), k = g.kernel;
    std::vector<double> out(static_cast<std::size_t>(ow * oh * g.out_channels * g.batch));
    for (std::int64_t n = 0; n < g.batch; ++n)
        for (std::int64_t oc = 0; oc < g.out_channels; ++oc)
            for (std::int64_t y = 0; y < oh; ++y)
                for (std::int64_t x = 0; x < ow; ++x) {
                    const std::int64_t b = bias.size() > static_cast<std::size_t>(g.out_channels) ? n * g.out_channels + oc : oc;
                    double sum = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(b)];
                    for (std::int64_t ic = 0; ic < g.in_channels; ++ic)
                        for (std::int64_t ky = 0; ky < k; ++ky)
                            for (std::int64_t kx = 0; kx < k; ++kx) {
                                const std::int64_t iy = y + ky - g.padding, ix = x + kx - g.padding;
                                if (iy < 0 || iy >= g.height || ix < 0 || ix >= g.width) continue;
                                sum += static_cast<double>(in[static_cast<std::size_t>(
                                           ((n * g.in_channels + ic) * g.height + iy) * g.width + ix)]) *
                                       kernel[static_cast<std::size_t>(((oc * g.in_channels + ic) * k + ky) * k + kx)];
                            }
                    const auto at = static_cast<std::size_t>(((n * g.out_channels + oc) * oh + y) * ow + x);
                    out[at] = sum + (addend.empty() ? 0.0 : addend[at]);
                }
    return out;
}

void PrintTo(const ConvCase& c, std::ostream* os) { *os << name_of(c); }

// The picture with the zero rows above and below each channel plane that
// the kernel reads a plane at a time with.
std::vector<float> with_zero_rows(const kernels::ConvGeometry& g, const std::vector<float>& in) {
    const std::int64_t rows = g.height + kernels::k_zero_rows_above + kernels::k_zero_rows_below;
    std::vector<float> padded(static_cast<std::size_t>(g.width * rows * g.in_channels * g.batch), 0.0f);
    for (std::int64_t p = 0; p < g.in_channels * g.batch; ++p)
        std::copy_n(in.begin() + p * g.width * g.height, g.width * g.height,
                    padded.begin() + (p * rows + kernels::k_zero_rows_above) * g.width);
    return padded;
}

// The kernels' lane masks: lane l of the 16 starting at place x is on when
// x + l lies in [0, limit), for starts before the picture, tails shorter
// than a vector and limits past the vector.
TEST(LaneMasks, OnlyThePlacesWithinTheLimit) {
    for (std::int64_t x = -20; x <= 20; ++x)
        for (std::int64_t limit = -5; limit <= 40; ++limit) {
            unsigned expected = 0;
            for (int l = 0; l < 16; ++l)
                if (x + l >= 0 && x + l < limit) expected |= 1u << l;
            ASSERT_EQ(static_cast<unsigned>(kernels::lanes_within(x, limit)), expected) << x << " " << limit;
        }
}

class DirectConv : public ::testing::TestWithParam<ConvCase> {};

TEST_P(DirectConv, MatchesPlainLoops) {
    if (!kernels::direct_conv_available()) GTEST_SKIP() << "no AVX-512F here";
    const ConvCase& c = GetParam();
    kernels::ConvGeometry g;
    g.width = c.width;
    g.height = c.height;
    g.in_channels = c.in_channels;
    g.out_channels = c.out_channels;
    g.batch = c.batch;
    g.kernel = c.kernel;
    g.padding = c.padding;
    g.upsampled = c.upsampled;
    ASSERT_TRUE(kernels::direct_conv_supports(g)) << name_of(c);
    const auto in = values(static_cast<std::size_t>(g.width * g.height * g.in_channels * g.batch), 1);
    auto kernel = values(static_cast<std::size_t>(g.out_channels * g.in_channels * g.kernel * g.kernel), 2);
    std::vector<ggml_fp16_t> half(kernel.size());
    if (c.half) {
        // The reference sees the kernel as 16 bits hold it.
        for (std::size_t i = 0; i < kernel.size(); ++i) {
            half[i] = ggml_fp32_to_fp16(kernel[i]);
            kernel[i] = ggml_fp16_to_fp32(half[i]);
        }
    }
    const std::int64_t bias_rows = c.bias == Bias::per_item ? g.batch : c.bias == Bias::shared ? 1 : 0;
    const auto bias = values(static_cast<std::size_t>(g.out_channels * bias_rows), 3);
    const std::size_t out_size = static_cast<std::size_t>(g.out_width() * g.out_height() * g.out_channels * g.batch);
    const auto addend = c.addend ? values(out_size, 7) : std::vector<float>{};
    const void* stored = c.half ? static_cast<const void*>(half.data()) : static_cast<const void*>(kernel.data());
    auto packed = run_shares(kernels::packed_kernel_floats(g), c.threads, [&](float* p, int ith, int nth) {
        kernels::pack_kernel(g, stored, c.half, p, ith, nth);
    });
    const auto read = kernels::direct_conv_reads_zero_rows(g) ? with_zero_rows(g, in) : in;
    const auto out = run_shares(out_size, c.threads, [&](float* o, int ith, int nth) {
        kernels::ConvOperands io;
        io.in = read.data();
        io.packed = packed.data();
        io.bias = bias.empty() ? nullptr : bias.data();
        io.bias_stride = c.bias == Bias::per_item ? g.out_channels : 0;
        io.addend = addend.empty() ? nullptr : addend.data();
        io.out = o;
        kernels::direct_conv(g, io, ith, nth);
    });
    if (!c.upsampled) {
        expect_close(out, reference_conv(g, in, kernel, bias, addend), 1e-5, name_of(c));
        return;
    }
    // The reference convolves the enlarged picture itself.
    kernels::ConvGeometry big = g;
    big.upsampled = false;
    big.width = 2 * g.width;
    big.height = 2 * g.height;
    std::vector<float> enlarged(static_cast<std::size_t>(big.width * big.height * g.in_channels * g.batch));
    for (std::int64_t p = 0; p < g.in_channels * g.batch; ++p)
        for (std::int64_t y = 0; y < big.height; ++y)
            for (std::int64_t x = 0; x < big.width; ++x)
                enlarged[static_cast<std::size_t>((p * big.height + y) * big.width + x)] =
                    in[static_cast<std::size_t>((p * g.height + y / 2) * g.width + x / 2)];
    expect_close(out, reference_conv(big, enlarged, kernel, bias, addend), 1e-5, name_of(c));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DirectConv,
    ::testing::Values(
        // One whole strip meeting both edges; the channels fill whole blocks.
        ConvCase{64, 9, 5, 12, 1, 3, 1, false, Bias::shared, false, 1},
        // Strips inside the row as well as at both edges, over four threads,
        // with a residual.
        ConvCase{256, 4, 3, 6, 1, 3, 1, false, Bias::shared, true, 4},
        // A last strip that strips do not divide, a channel tail of one, a
        // batch with a bias row per item and a residual.
        ConvCase{150, 3, 4, 13, 2, 3, 1, false, Bias::per_item, true, 3},
        // Narrower than a strip, of a width no strip holds whole rows of:
        // every load masked.
        ConvCase{48, 5, 7, 3, 1, 3, 1, false, Bias::shared, true, 2},
        ConvCase{1, 1, 3, 2, 1, 3, 1, false, Bias::none, false, 1},
        // A strip either side of a strip's width: one masked, one whole and
        // a masked last one.
        ConvCase{63, 3, 4, 7, 1, 3, 1, false, Bias::shared, true, 2},
        ConvCase{65, 3, 4, 7, 2, 3, 1, true, Bias::per_item, false, 3},
        // Strips of several rows of a plane: whole planes of strips, a last
        // strip of whole vectors (odd heights) and of half a vector, a
        // plane of one row, with every extra, 16-bit kernels and more
        // threads than strips.
        ConvCase{8, 8, 7, 3, 1, 3, 1, false, Bias::shared, true, 2},
        ConvCase{8, 16, 5, 13, 2, 3, 1, false, Bias::per_item, true, 3},
        ConvCase{8, 9, 6, 7, 2, 3, 1, true, Bias::shared, true, 4},
        ConvCase{8, 1, 3, 5, 1, 3, 1, false, Bias::none, false, 1},
        ConvCase{16, 5, 4, 8, 2, 3, 1, false, Bias::per_item, true, 2},
        ConvCase{16, 12, 9, 6, 1, 3, 1, true, Bias::none, false, 5},
        ConvCase{32, 3, 5, 14, 2, 3, 1, false, Bias::shared, true, 3},
        ConvCase{32, 32, 4, 6, 1, 3, 1, true, Bias::per_item, true, 8},
        ConvCase{32, 1, 3, 4, 1, 3, 1, false, Bias::shared, false, 2},
        // 1x1 kernels on narrow planes: whole strips, a last strip of a
        // part of a vector, strips that rows do not divide.
        ConvCase{32, 4, 9, 7, 2, 1, 0, false, Bias::per_item, true, 3},
        ConvCase{8, 5, 6, 13, 1, 1, 0, true, Bias::shared, true, 2},
        ConvCase{40, 3, 5, 6, 2, 1, 0, false, Bias::none, false, 4},
        // 1x1 kernels, whole and masked strips.
        ConvCase{128, 2, 9, 8, 2, 1, 0, false, Bias::none, true, 5},
        ConvCase{70, 3, 6, 5, 1, 1, 0, false, Bias::shared, false, 1},
        // A 16-bit kernel widened as it is packed.
        ConvCase{64, 6, 16, 14, 2, 3, 1, true, Bias::per_item, false, 3},
        // More threads than items.
        ConvCase{16, 2, 2, 4, 1, 3, 1, false, Bias::shared, false, 8},
        // Enlarged twice first: one strip meeting both edges, then strips
        // inside the row too, with every extra and a 16-bit kernel.
        ConvCase{32, 3, 5, 7, 1, 3, 1, false, Bias::shared, false, 2, true},
        ConvCase{128, 2, 3, 13, 2, 3, 1, true, Bias::per_item, true, 3, true}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return name_of(info.param); });

struct NormCase {
    std::int64_t places, channels, batch;
    int groups;
    bool silu;
    int threads;
};

void PrintTo(const NormCase& c, std::ostream* os) {
    *os << c.places << " places x " << c.channels << " channels x " << c.batch << ", " << c.groups << " groups"
        << (c.silu ? ", SiLU" : "") << ", " << c.threads << " threads";
}

std::vector<double> reference_norm(const kernels::GroupNormGeometry& g, const std::vector<float>& x,
                                   const std::vector<float>& scale, const std::vector<float>& shift) {
    std::vector<double> out(x.size());
    const std::int64_t per = g.channels / g.groups, run = per * g.places;
    for (std::int64_t n = 0; n < g.batch; ++n)
        for (std::int64_t gi = 0; gi < g.groups; ++gi) {
            const std::size_t first = static_cast<std::size_t>((n * g.channels + gi * per) * g.places);
            double mean = 0, var = 0;
            for (std::int64_t i = 0; i < run; ++i) mean += x[first + static_cast<std::size_t>(i)];
            mean /= static_cast<double>(run);
            for (std::int64_t i = 0; i < run; ++i) {
                const double d = x[first + static_cast<std::size_t>(i)] - mean;
                var += d * d;
            }
            var /= static_cast<double>(run);
            for (std::int64_t i = 0; i < run; ++i) {
                const auto c = static_cast<std::size_t>(gi * per + i / g.places);
                double y = (x[first + static_cast<std::size_t>(i)] - mean) / std::sqrt(var + g.eps) * scale[c] + shift[c];
                if (g.silu) y = y / (1.0 + std::exp(-y));
                out[first + static_cast<std::size_t>(i)] = y;
            }
        }
    return out;
}

class GroupNorm : public ::testing::TestWithParam<NormCase> {};

TEST_P(GroupNorm, MatchesPlainLoops) {
    if (!kernels::group_norm_available()) GTEST_SKIP() << "no AVX-512F here";
    const NormCase& c = GetParam();
    kernels::GroupNormGeometry g;
    g.places = c.places;
    g.channels = c.channels;
    g.batch = c.batch;
    g.groups = c.groups;
    g.eps = 1e-6f;
    g.silu = c.silu;
    // An offset and a wide range, as activations have, so a careless
    // variance would show.
    auto x = values(static_cast<std::size_t>(g.places * g.channels * g.batch), 4);
    for (float& v : x) v = 3.0f + 8.0f * v;
    const auto scale = values(static_cast<std::size_t>(g.channels), 5);
    const auto shift = values(static_cast<std::size_t>(g.channels), 6);
    const auto out = run_shares(x.size(), c.threads, [&](float* y, int ith, int nth) {
        kernels::group_norm(g, x.data(), scale.data(), shift.data(), y, ith, nth);
    });
    expect_close(out, reference_norm(g, x, scale, shift), 2e-6, "group norm");
}

INSTANTIATE_TEST_SUITE_P(Shapes, GroupNorm,
                         ::testing::Values(NormCase{4096, 64, 1, 32, true, 8}, NormCase{4096, 64, 1, 32, false, 3},
                                           NormCase{77, 12, 2, 4, true, 5}, NormCase{5, 8, 2, 8, false, 1},
                                           NormCase{1, 32, 1, 32, true, 2}),
                         [](const ::testing::TestParamInfo<NormCase>& info) {
                             const NormCase& c = info.param;
                             return "p" + std::to_string(c.places) + "c" + std::to_string(c.channels) + "n" +
                                    std::to_string(c.batch) + "g" + std::to_string(c.groups) + (c.silu ? "silu" : "") +
                                    "t" + std::to_string(c.threads);
                         });

// SiLU far out on both sides: no overflow into NaN, and the limits y and 0.
TEST(GroupNormSilu, SaturatesWithoutNaN) {
    if (!kernels::group_norm_available()) GTEST_SKIP() << "no AVX-512F here";
    kernels::GroupNormGeometry g;
    g.places = 32;
    g.channels = 1;
    g.groups = 1;
    g.silu = true;
    std::vector<float> x(32);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 ? 1.0f : -1.0f;
    // scale 500 turns the normalised +-1 into +-500.
    const float scale = 500.0f, shift = 0.0f;
    std::vector<float> y(32);
    kernels::group_norm(g, x.data(), &scale, &shift, y.data(), 0, 1);
    for (std::size_t i = 0; i < y.size(); ++i) {
        ASSERT_FALSE(std::isnan(y[i])) << i;
        if (i % 2) EXPECT_NEAR(y[i], 500.0f, 1e-2f) << i;
        else EXPECT_NEAR(y[i], 0.0f, 1e-30f) << i;
    }
}

struct AttentionCase {
    std::int64_t head_size, heads, queries, keys, batch;
    float spread;  // the queries' range: wide ranges give scores far apart
    int threads;
};

void PrintTo(const AttentionCase& c, std::ostream* os) {
    *os << c.heads << " heads of " << c.head_size << ", " << c.queries << " queries x " << c.keys << " keys x "
        << c.batch << ", spread " << c.spread << ", " << c.threads << " threads";
}

// softmax(q kᵀ · scale) v in 64-bit floats over the kernel's layouts, the
// keys read untransposed ([head_size, heads, keys, batch]).
std::vector<double> reference_attention(const kernels::AttentionGeometry& g, const std::vector<float>& q,
                                        const std::vector<float>& k, const std::vector<float>& v) {
    const std::int64_t dh = g.head_size, d = g.heads * dh;
    std::vector<double> out(q.size()), s(static_cast<std::size_t>(g.keys));
    for (std::int64_t b = 0; b < g.batch; ++b)
        for (std::int64_t h = 0; h < g.heads; ++h)
            for (std::int64_t i = 0; i < g.queries; ++i) {
                const auto qi = static_cast<std::size_t>((b * g.queries + i) * d + h * dh);
                double top = -std::numeric_limits<double>::infinity(), sum = 0;
                for (std::int64_t j = 0; j < g.keys; ++j) {
                    const auto kj = static_cast<std::size_t>((b * g.keys + j) * d + h * dh);
                    double dot = 0;
                    for (std::int64_t e = 0; e < dh; ++e) dot += double{q[qi + e]} * k[kj + e];
                    s[static_cast<std::size_t>(j)] = dot * g.scale;
                    top = std::max(top, s[static_cast<std::size_t>(j)]);
                }
                for (double& x : s) sum += x = std::exp(x - top);
                for (std::int64_t e = 0; e < dh; ++e) {
                    double acc = 0;
                    for (std::int64_t j = 0; j < g.keys; ++j)
                        acc += s[static_cast<std::size_t>(j)] * v[static_cast<std::size_t>((b * g.keys + j) * d + h * dh + e)];
                    out[qi + static_cast<std::size_t>(e)] = acc / sum;
                }
            }
    return out;
}

class Attention : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(Attention, MatchesPlainLoops) {
    if (!kernels::attention_available()) GTEST_SKIP() << "no AVX-512F here";
    const AttentionCase& c = GetParam();
    kernels::AttentionGeometry g;
    g.head_size = c.head_size;
    g.heads = c.heads;
    g.queries = c.queries;
    g.keys = c.keys;
    g.batch = c.batch;
    g.scale = 1.0f / std::sqrt(static_cast<float>(c.head_size));
    const std::int64_t d = c.heads * c.head_size;
    auto q = values(static_cast<std::size_t>(d * c.queries * c.batch), 7);
    for (float& x : q) x *= c.spread;
    const auto k = values(static_cast<std::size_t>(d * c.keys * c.batch), 8);
    const auto v = values(static_cast<std::size_t>(d * c.keys * c.batch), 9);
    // The keys transposed per head, as the graph hands them over.
    std::vector<float> k_t(k.size());
    for (std::int64_t b = 0; b < c.batch; ++b)
        for (std::int64_t j = 0; j < c.keys; ++j)
            for (std::int64_t e = 0; e < d; ++e)
                k_t[static_cast<std::size_t>((b * d + e) * c.keys + j)] = k[static_cast<std::size_t>((b * c.keys + j) * d + e)];
    const auto out = run_shares(q.size(), c.threads, [&](float* y, int ith, int nth) {
        kernels::attention(g, {q.data(), k_t.data(), v.data(), y}, ith, nth);
    });
    expect_close(out, reference_attention(g, q, k, v), 1e-5, "attention");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Attention,
    ::testing::Values(
        // SD 1.5's heads of 40 (two whole vectors and half of one): a last
        // query block of 4 and a last key tile of 13 (the prompt's 77).
        AttentionCase{40, 8, 100, 77, 2, 1.0f, 3},
        // Exactly one chunk of 64 values, one block, one key tile.
        AttentionCase{64, 1, 48, 64, 1, 1.0f, 1},
        // Two chunks (64 + 16), one query, many tiles, scores far apart.
        AttentionCase{80, 2, 7, 130, 2, 8.0f, 4}, AttentionCase{80, 2, 1, 300, 1, 30.0f, 2},
        // Heads shorter than a vector; a single key.
        AttentionCase{5, 3, 1, 1, 1, 1.0f, 2}, AttentionCase{17, 4, 49, 65, 2, 4.0f, 5},
        // Three chunks with a half last one; more threads than blocks.
        AttentionCase{160, 1, 13, 200, 1, 2.0f, 8}, AttentionCase{8, 1, 5, 3, 1, 1.0f, 8}),
    [](const ::testing::TestParamInfo<AttentionCase>& info) {
        const AttentionCase& c = info.param;
        return "d" + std::to_string(c.head_size) + "h" + std::to_string(c.heads) + "q" + std::to_string(c.queries) +
               "k" + std::to_string(c.keys) + "b" + std::to_string(c.batch) + "s" +
               std::to_string(static_cast<int>(c.spread)) + "t" + std::to_string(c.threads);
    });

}  // namespace

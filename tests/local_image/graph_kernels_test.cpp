// Our kernels as they sit in the networks' ggml graphs (the convolution
// with its bias, time shift and residual, the convolution of the picture
// enlarged twice, the fused group norm, the attention, which is also held
// against ggml's fused attention that it replaces) against the graphs of ggml's own
// operations that take their place where they do not run, computed by
// ggml's threads on sizes that the kernels' strips and vectors do not
// divide. Each case also says which way the graph must take: ours where it
// fits, ggml's (narrow pictures, strides, other kernels) where it does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "attention_kernel.hpp"
#include "direct_conv.hpp"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph_ops.hpp"
#include "group_norm_kernel.hpp"
#include "kernel_values.hpp"

namespace {

namespace kernels = quill::local_image::kernels;
namespace ops = quill::local_image::ops;
using quill::local_image::testing::values;

struct Restore {
    ~Restore() { ops::use_direct_kernels(true); }
};

// A context that holds the tensors, the graph and ggml's work buffer.
struct Context {
    ggml_context* ctx;
    Context() {
        ggml_init_params params{};
        params.mem_size = std::size_t{64} << 20;
        ctx = ggml_init(params);
    }
    ~Context() { ggml_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    ggml_tensor* f32(std::vector<std::int64_t> ne, const std::vector<float>& v) {
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        EXPECT_EQ(static_cast<std::size_t>(ggml_nelements(t)), v.size());
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
        return t;
    }
    ggml_tensor* f16(std::vector<std::int64_t> ne, const std::vector<float>& v) {
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F16, static_cast<int>(ne.size()), ne.data());
        EXPECT_EQ(static_cast<std::size_t>(ggml_nelements(t)), v.size());
        ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(t->data), static_cast<std::int64_t>(v.size()));
        return t;
    }
    std::vector<float> compute(ggml_tensor* y, int threads) {
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
        const auto* data = static_cast<const float*>(y->data);
        return {data, data + ggml_nelements(y)};
    }
};

// The worst difference relative to the largest value of ggml's result.
void expect_close(const std::vector<float>& ours, const std::vector<float>& ggmls, double tolerance,
                  const std::string& what) {
    ASSERT_EQ(ours.size(), ggmls.size()) << what;
    double worst = 0, spread = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        ASSERT_FALSE(std::isnan(ours[i])) << what << " [" << i << "]";
        worst = std::max(worst, static_cast<double>(std::abs(ours[i] - ggmls[i])));
        spread = std::max(spread, static_cast<double>(std::abs(ggmls[i])));
    }
    EXPECT_GT(spread, 0.0) << what;
    EXPECT_LE(worst, tolerance * spread) << what << ": worst difference " << worst << " of " << spread;
}

// run(ours, took_ours) builds and computes a graph with our kernels allowed
// or not, and says whether it took ours: with them it must take ours
// exactly when `expect_ours`, without them never, and the two agree.
template <typename Run>
void expect_ggmls_results(Run run, bool expect_ours, const char* what) {
    Restore restore;
    bool fast_took_ours = false, slow_took_ours = true;
    const auto fast = run(true, fast_took_ours);
    const auto slow = run(false, slow_took_ours);
    EXPECT_EQ(fast_took_ours, expect_ours) << what;
    EXPECT_FALSE(slow_took_ours) << what;
    expect_close(fast, slow, 1e-5, what);
}

struct ConvCase {
    const char* name;
    std::int64_t width, height, in_channels, out_channels, batch;
    int kernel, stride, padding;
    bool upsampled, half, bias, time_shift, residual;
    int threads;
    bool ours;  // the graph takes our kernel (where the processor has it)
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

std::int64_t out_size(std::int64_t in, const ConvCase& c) {
    return ((c.upsampled ? 2 * in : in) + 2 * c.padding - c.kernel) / c.stride + 1;
}

// The convolution with our kernels allowed or not. ggml's matrix product
// rounds the picture to 16 bits against a 16-bit kernel, so ggml's side
// takes the 16-bit kernel's values in 32 bits: both then do the same sums.
std::vector<float> convolve(const ConvCase& c, bool ours, bool& took_ours) {
    ops::use_direct_kernels(ours);
    Context m;
    const std::int64_t ow = out_size(c.width, c), oh = out_size(c.height, c);
    const std::vector<std::int64_t> kernel_ne{c.kernel, c.kernel, c.in_channels, c.out_channels};
    auto weights = values(static_cast<std::size_t>(c.kernel * c.kernel * c.in_channels * c.out_channels), 2);
    for (float& v : weights) v = c.half ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)) : v;
    ggml_tensor* x = m.f32({c.width, c.height, c.in_channels, c.batch},
                           values(static_cast<std::size_t>(c.width * c.height * c.in_channels * c.batch), 1));
    ggml_tensor* kernel = c.half && ours ? m.f16(kernel_ne, weights) : m.f32(kernel_ne, weights);
    ggml_tensor* bias = c.bias ? m.f32({c.out_channels}, values(static_cast<std::size_t>(c.out_channels), 3)) : nullptr;
    ops::ConvExtras extras;
    if (c.time_shift)
        extras.channel_shift =
            m.f32({c.out_channels, c.batch}, values(static_cast<std::size_t>(c.out_channels * c.batch), 4));
    if (c.residual)
        extras.addend = m.f32({ow, oh, c.out_channels, c.batch},
                              values(static_cast<std::size_t>(ow * oh * c.out_channels * c.batch), 5));
    ggml_tensor* y = ops::convolve(m.ctx, x, kernel, bias, c.stride, c.padding, c.upsampled, extras);
    EXPECT_EQ(y->ne[0], ow);
    EXPECT_EQ(y->ne[1], oh);
    took_ours = y->op == GGML_OP_CUSTOM;
    return m.compute(y, c.threads);
}

class GraphConv : public ::testing::TestWithParam<ConvCase> {};

TEST_P(GraphConv, MatchesGgmlsOwnOperations) {
    const ConvCase& c = GetParam();
    expect_ggmls_results([&](bool ours, bool& took_ours) { return convolve(c, ours, took_ours); },
                         c.ours && kernels::direct_conv_available(), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GraphConv,
    ::testing::Values(
        // 3x3: one strip meeting both edges; a left, an inner and a masked
        // last strip with a channel tail, a time shift per item and a
        // residual; left, inner and right strips over a batch.
        ConvCase{"k3_one_strip", 64, 5, 3, 16, 1, 3, 1, 1, false, false, true, false, false, 2, true},
        ConvCase{"k3_ragged_all_extras", 150, 3, 5, 13, 2, 3, 1, 1, false, false, true, true, true, 3, true},
        ConvCase{"k3_three_strips_f16", 192, 3, 7, 9, 2, 3, 1, 1, false, true, true, false, true, 4, true},
        // A time shift without a bias of its own.
        ConvCase{"k3_shift_no_bias", 128, 3, 4, 5, 2, 3, 1, 1, false, false, false, true, false, 3, true},
        // 1x1: a whole and a masked strip; a shortcut with a residual.
        ConvCase{"k1_ragged", 70, 3, 6, 5, 1, 1, 1, 0, false, false, true, false, false, 1, true},
        ConvCase{"k1_residual_f16", 128, 2, 9, 17, 2, 1, 1, 0, false, true, true, false, true, 3, true},
        // Enlarged twice: one strip meeting both edges; left, inner and
        // right strips with every extra and a 16-bit kernel.
        ConvCase{"up_one_strip", 32, 3, 5, 7, 1, 3, 1, 1, true, false, true, false, false, 2, true},
        ConvCase{"up_three_strips", 96, 5, 3, 13, 2, 3, 1, 1, true, true, true, true, true, 4, true},
        // Pictures 8, 16 and 32 wide, read a plane at a time with their
        // zero rows: odd heights, a last strip of half a vector, every
        // extra.
        ConvCase{"plane8_all_extras", 8, 7, 5, 13, 2, 3, 1, 1, false, false, true, true, true, 3, true},
        ConvCase{"plane16_residual", 16, 5, 6, 9, 2, 3, 1, 1, false, false, true, false, true, 4, true},
        ConvCase{"plane32_shift", 32, 3, 4, 7, 1, 3, 1, 1, false, false, false, true, false, 2, true},
        // 1x1 on narrow planes: rows a strip does not hold whole, a residual.
        ConvCase{"plane_k1_residual", 40, 3, 6, 9, 2, 1, 1, 0, false, false, true, false, true, 3, true},
        ConvCase{"plane_k1_odd", 8, 5, 5, 7, 1, 1, 1, 0, false, false, true, true, false, 2, true},
        // ggml's way: narrower than a strip, an enlarged width strips do not
        // divide, a stride of 2, a 3x3 kernel without padding.
        ConvCase{"narrow", 40, 7, 3, 6, 1, 3, 1, 1, false, false, true, true, true, 2, false},
        ConvCase{"up_ragged", 40, 3, 3, 6, 1, 3, 1, 1, true, false, true, false, false, 2, false},
        ConvCase{"stride2", 130, 5, 3, 4, 1, 3, 2, 1, false, false, true, false, false, 2, false},
        ConvCase{"k3_unpadded", 130, 5, 3, 4, 1, 3, 1, 0, false, false, true, false, true, 2, false},
        ConvCase{"plane32_stride2", 32, 6, 3, 4, 1, 3, 2, 1, false, false, true, false, false, 2, false}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

struct NormCase {
    const char* name;
    std::int64_t width, height, channels, batch;
    int groups;
    bool silu;
    int threads;
};

void PrintTo(const NormCase& c, std::ostream* os) { *os << c.name; }

std::vector<float> normalize(const NormCase& c, bool ours, bool& took_ours) {
    ops::use_direct_kernels(ours);
    Context m;
    // An offset and a wide range, as activations have.
    auto v = values(static_cast<std::size_t>(c.width * c.height * c.channels * c.batch), 6);
    for (float& e : v) e = 3.0f + 8.0f * e;
    ggml_tensor* x = m.f32({c.width, c.height, c.channels, c.batch}, v);
    ggml_tensor* scale = m.f32({c.channels}, values(static_cast<std::size_t>(c.channels), 7));
    ggml_tensor* shift = m.f32({c.channels}, values(static_cast<std::size_t>(c.channels), 8));
    ggml_tensor* y = ops::normalize_groups(m.ctx, x, scale, shift, c.groups, 1e-6f, c.silu);
    took_ours = y->op == GGML_OP_CUSTOM;
    return m.compute(y, c.threads);
}

class GraphGroupNorm : public ::testing::TestWithParam<NormCase> {};

TEST_P(GraphGroupNorm, MatchesGgmlsOwnOperations) {
    const NormCase& c = GetParam();
    expect_ggmls_results([&](bool ours, bool& took_ours) { return normalize(c, ours, took_ours); },
                         kernels::group_norm_available(), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GraphGroupNorm,
    ::testing::Values(
        // Runs of a group that 16 does not divide, a batch, a lone place.
        NormCase{"odd_places_silu", 7, 11, 12, 2, 4, true, 3}, NormCase{"odd_places", 13, 3, 10, 1, 5, false, 2},
        NormCase{"one_place_silu", 1, 1, 32, 2, 32, true, 4},
        // A picture of the networks' kind; more threads than groups.
        NormCase{"picture_silu", 64, 48, 64, 1, 32, true, 4}, NormCase{"few_groups", 33, 9, 6, 2, 2, true, 5}),
    [](const ::testing::TestParamInfo<NormCase>& info) { return std::string(info.param.name); });

struct AttentionCase {
    const char* name;
    std::int64_t width, queries, keys, batch;
    int heads;
    bool causal;
    int threads;
    bool ours;
};

void PrintTo(const AttentionCase& c, std::ostream* os) { *os << c.name; }

struct AttentionInputs {
    ggml_tensor *q, *k, *v;
};

AttentionInputs attention_inputs(Context& m, const AttentionCase& c) {
    // Queries of a wide range, so the scores of a row lie far apart.
    auto q = values(static_cast<std::size_t>(c.width * c.queries * c.batch), 9);
    for (float& e : q) e *= 4.0f;
    return {m.f32({c.width, c.queries, c.batch}, q),
            m.f32({c.width, c.keys, c.batch}, values(static_cast<std::size_t>(c.width * c.keys * c.batch), 10)),
            m.f32({c.width, c.keys, c.batch}, values(static_cast<std::size_t>(c.width * c.keys * c.batch), 11))};
}

std::vector<float> attend(const AttentionCase& c, bool ours, bool& took_ours) {
    ops::use_direct_kernels(ours);
    Context m;
    const AttentionInputs in = attention_inputs(m, c);
    ggml_tensor* y = ops::attention(m.ctx, in.q, in.k, in.v, c.heads, c.causal);
    took_ours = y->op == GGML_OP_CUSTOM;
    EXPECT_EQ(y->ne[0], c.width);
    EXPECT_EQ(y->ne[1], c.queries);
    EXPECT_EQ(y->ne[2], c.batch);
    return m.compute(y, c.threads);
}

// ggml's fused attention on the same inputs, the way the graphs took it
// before ours.
std::vector<float> ggmls_fused_attention(const AttentionCase& c) {
    Context m;
    const AttentionInputs in = attention_inputs(m, c);
    const std::int64_t dh = c.width / c.heads;
    auto heads_view = [&](ggml_tensor* t) {
        return ggml_permute(m.ctx, ggml_reshape_4d(m.ctx, t, dh, c.heads, t->ne[1], c.batch), 0, 2, 1, 3);
    };
    ggml_tensor* y = ggml_flash_attn_ext(m.ctx, heads_view(in.q), heads_view(in.k), heads_view(in.v), nullptr,
                                         1.0f / std::sqrt(static_cast<float>(dh)), 0.0f, 0.0f);
    return m.compute(ggml_reshape_3d(m.ctx, y, c.width, c.queries, c.batch), c.threads);
}

class GraphAttention : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(GraphAttention, MatchesGgmlsOwnOperations) {
    const AttentionCase& c = GetParam();
    const bool ours = c.ours && kernels::attention_available();
    expect_ggmls_results([&](bool allowed, bool& took_ours) { return attend(c, allowed, took_ours); }, ours, c.name);
    if (c.causal) return;
    Restore restore;
    bool took_ours = false;
    expect_close(attend(c, true, took_ours), ggmls_fused_attention(c), 1e-5, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GraphAttention,
    ::testing::Values(
        // SD 1.5's self-attention (8 heads of 40) and cross-attention over
        // the prompt's 77, a batch of 2 for the guidance pair; SDXL's heads
        // of 64; the VAE's one head.
        AttentionCase{"self_heads40", 320, 200, 200, 2, 8, false, 4, true},
        AttentionCase{"cross_77", 320, 100, 77, 2, 8, false, 3, true},
        AttentionCase{"heads64", 128, 70, 129, 1, 2, false, 8, true},
        AttentionCase{"one_head", 96, 64, 64, 1, 1, false, 2, true},
        // Heads shorter than a vector, two queries, one key.
        AttentionCase{"tiny", 6, 2, 1, 1, 2, false, 1, true},
        // The text encoder's causal attention stays with ggml.
        AttentionCase{"causal", 64, 77, 77, 1, 4, true, 2, false}),
    [](const ::testing::TestParamInfo<AttentionCase>& info) { return std::string(info.param.name); });

}  // namespace

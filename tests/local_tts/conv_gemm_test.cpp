// The codec's convolution kernel against the plain sum written out here in
// double precision, with every instruction set this processor runs: odd
// channel and output counts (partial panels and vectors), depths past one
// block, outputs past one chunk of tiles, windows wider than the input,
// dilations, biases and residuals, strided rows; any split of the tiles
// among threads gives the same bits; and the graph node computes what the
// kernel does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "conv_gemm.hpp"
#include "ggml-cpu.h"
#include "ggml.h"

namespace quill::local_tts::codec {
namespace {

struct ConvCase {
    const char* what;
    // A window covers (taps - 1) * dilation + 1 steps, so 7 taps at dilation 9 span 55.
    int channels, length, rows, taps, dilation, pad;
    bool bias, residual;
    int x_gap = 0, out_gap = 0;  // floats between rows beyond the row itself
};

// Output lengths follow from the fields: the case without padding gives 20 - 4 * 2 = 12 steps,
// while the window wider than the input still gives 3 + 54 - 54 = 3. A new case must keep this
// length positive.
const ConvCase k_cases[] = {
    {"one output, one channel", 1, 5, 1, 1, 1, 0, false, false},
    {"a full panel, a full tile", 32, 12, 32, 1, 1, 0, true, false},
    {"one row past a panel", 17, 13, 33, 3, 1, 1, true, true},
    {"partial panels and tiles", 3, 11, 7, 7, 1, 3, true, false},
    {"depth past one block", 100, 29, 40, 7, 3, 9, true, true},
    {"depth of exactly one block", 128, 25, 64, 2, 1, 1, false, true},
    {"outputs past one chunk of tiles", 9, 401, 35, 7, 9, 27, true, true},
    {"a window wider than the input", 5, 3, 6, 7, 9, 27, true, false},
    {"no padding: a shorter output", 8, 20, 12, 5, 2, 0, false, false},
    {"a transposed convolution's two taps", 24, 14, 96, 2, 1, 1, true, false},
    {"strided rows", 13, 30, 37, 3, 3, 3, true, true, 5, 3},
};

// The generator is taken by reference, so successive calls for one problem give different arrays.
std::vector<float> random_values(std::size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// No correct output can equal this mark: inputs lie within [-1, 1] and the deepest case sums 700
// products plus a bias and a residual. It is exact in float, so it can be compared with !=.
constexpr float k_untouched = 12345.0f;

// The inputs of one case, and its output buffer (gaps filled to show any
// write outside the rows).
struct Problem {
    ConvCase c;
    // The kernel reads packed, while w keeps the plain order for the expected sum.
    std::vector<float> x, w, packed, bias, residual, out;
    std::int64_t out_len = 0;

    explicit Problem(const ConvCase& cc) : c(cc) {
        // The seed depends only on the shape, so a case rebuilt for another kernel or test gets
        // the same inputs.
        std::mt19937 rng(static_cast<unsigned>(cc.channels * 131 + cc.rows * 7 + cc.length));
        const std::size_t depth = static_cast<std::size_t>(c.taps) * c.channels;
        // The gaps between input rows hold random values too, so a kernel that takes them for
        // channels gets a wrong sum.
        x = random_values(static_cast<std::size_t>(c.length) * x_stride(), rng);
        w = random_values(static_cast<std::size_t>(c.rows) * depth, rng);
        packed = pack_panels(w, static_cast<std::size_t>(c.rows), depth);
        if (c.bias) bias = random_values(static_cast<std::size_t>(c.rows), rng);
        // Set before the residual and output are sized, as both have out_len rows. For the case of
        // 100 channels it is 29 + 18 - 18 = 29.
        out_len = c.length + 2 * c.pad - (c.taps - 1) * c.dilation;
        if (c.residual) residual = random_values(static_cast<std::size_t>(out_len) * out_stride(), rng);
        reset_out();
    }
    // Data is stored step by step with channels innermost, the reverse of a channels-first layout.
    // The strided case moves 13 + 5 = 18 floats per input step and 37 + 3 = 40 per output step.
    std::int64_t x_stride() const { return c.channels + c.x_gap; }
    std::int64_t out_stride() const { return c.rows + c.out_gap; }
    // The size does not change between calls; the split test relies on this, since its ConvArrays
    // keeps pointing at the same storage.
    void reset_out() { out.assign(static_cast<std::size_t>(out_len) * out_stride(), k_untouched); }
    // The result borrows pointers into this object's vectors, so the Problem must outlive it. A
    // null bias or residual means the case has none.
    ConvArrays arrays() {
        ConvArrays a;
        a.x = x.data();
        a.channels = c.channels;
        a.length = c.length;
        a.x_stride = x_stride();
        a.weights = packed.data();
        a.rows = c.rows;
        a.taps = c.taps;
        a.dilation = c.dilation;
        a.pad = c.pad;
        a.bias = c.bias ? bias.data() : nullptr;
        a.residual = c.residual ? residual.data() : nullptr;
        a.out = out.data();
        a.out_stride = out_stride();
        return a;
    }
    // The plain sum over the window; the float sums may differ from it by
    // the rounding of one step per term (2^-24 of the running magnitude),
    // far less than any one term left out or taken twice.
    void expect_matches_plain_sum(const std::string& label) const {
        int wrong = 0;
        for (std::int64_t t = 0; t < out_len; ++t)
            for (int r = 0; r < c.rows; ++r) {
                // size adds up the magnitudes of the terms and so bounds every partial sum, even
                // where terms cancel. terms starts at 2 to allow for the bias and the residual; a
                // full window of 7 taps on 3 channels makes 23.
                double sum = c.bias ? bias[r] : 0.0, size = std::fabs(sum);
                int terms = 2;
                for (int k = 0; k < c.taps; ++k) {
                    // Steps outside the input are padding and add nothing. In the case with 3
                    // input steps, output 0 looks at -27, -18, -9, 0, 9, 18 and 27, and only step
                    // 0 counts.
                    const std::int64_t s = t - c.pad + static_cast<std::int64_t>(k) * c.dilation;
                    if (s < 0 || s >= c.length) continue;
                    for (int ch = 0; ch < c.channels; ++ch) {
                        const double p = static_cast<double>(w[(static_cast<std::size_t>(r) * c.taps + k) * c.channels + ch]) *
                                         x[static_cast<std::size_t>(s) * x_stride() + ch];
                        sum += p;
                        size += std::fabs(p);
                        ++terms;
                    }
                }
                const std::size_t at = static_cast<std::size_t>(t) * out_stride() + r;
                if (c.residual) {
                    sum += residual[at];
                    size += std::fabs(residual[at]);
                }
                // Every mismatch raises the count but only the first five are printed; the gap
                // check below shares the same counter.
                if (std::fabs(out[at] - sum) > terms * 0x1p-24 * size && ++wrong <= 5)
                    ADD_FAILURE() << label << ": step " << t << " row " << r << " is " << out[at] << ", not " << sum;
            }
        for (std::int64_t t = 0; t < out_len; ++t)
            for (int g = 0; g < c.out_gap; ++g)
                if (out[static_cast<std::size_t>(t) * out_stride() + c.rows + g] != k_untouched && ++wrong <= 5)
                    ADD_FAILURE() << label << ": wrote past the row at step " << t;
        EXPECT_EQ(wrong, 0) << label;
    }
};

// Kernels the processor lacks are left out, since calling one would stop the test on an illegal
// instruction.
std::vector<ConvKernel> kernels_here() {
    std::vector<ConvKernel> out;
    for (ConvKernel k : {ConvKernel::portable, ConvKernel::avx2, ConvKernel::avx512})
        if (runs_here(k)) out.push_back(k);
    return out;
}

const char* name(ConvKernel k) {
    // Leaving out a default case lets the compiler warn when an enumerator is added without a
    // name.
    switch (k) {
        case ConvKernel::portable: return "portable";
        case ConvKernel::avx2: return "AVX2";
        case ConvKernel::avx512: return "AVX-512";
    }
    return "?";
}

TEST(CodecConvKernel, EveryKernelMatchesThePlainSumOnEveryShape) {
    ASSERT_TRUE(runs_here(ConvKernel::portable));
    ASSERT_TRUE(runs_here(best_kernel()));
#if defined(__x86_64__)
    // The widest kernel the processor runs is the one taken.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl")) {
        EXPECT_EQ(best_kernel(), ConvKernel::avx512);
    } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        EXPECT_EQ(best_kernel(), ConvKernel::avx2);
    }
#endif
    for (const ConvCase& c : k_cases)
        for (ConvKernel k : kernels_here()) {
            // A fresh problem for each kernel refills the output, so one kernel's results cannot
            // stand in for another's.
            Problem p(c);
            const ConvArrays a = p.arrays();
            // Checked before the kernel runs, because out was sized from out_len and a longer
            // result would not fit in it.
            ASSERT_EQ(output_length(a), p.out_len) << c.what;
            convolve_tiles(a, 0, step_tiles(a), k);
            p.expect_matches_plain_sum(std::string(c.what) + " (" + name(k) + ")");
        }
}

TEST(CodecConvKernel, AnySplitOfTheTilesGivesTheSameBits) {
    for (const ConvCase& c : k_cases)
        for (ConvKernel k : kernels_here()) {
            Problem p(c);
            const ConvArrays a = p.arrays();
            const std::int64_t tiles = step_tiles(a);
            convolve_tiles(a, 0, tiles, k);
            const std::vector<float> whole = p.out;
            // The last choice has more parts than tiles, so some ranges are empty: one tile in 3
            // parts gives 0-0, 0-0 and 0-1.
            for (const std::int64_t parts : {std::int64_t{2}, std::int64_t{3}, tiles + 2}) {
                // Without this refill, a tile that no part computes would keep the right values
                // from the run before.
                p.reset_out();
                // Each range ends where the next begins, so every tile is done once: 5 tiles in 3
                // parts are 0-1, 1-3 and 3-5.
                for (std::int64_t i = 0; i < parts; ++i) convolve_tiles(a, tiles * i / parts, tiles * (i + 1) / parts, k);
                EXPECT_EQ(p.out, whole) << c.what << " (" << name(k) << ") in " << parts << " parts";
            }
        }
}

// The node over ggml tensors, on several thread counts, against the
// kernel called directly.
TEST(CodecConvKernel, TheGraphNodeComputesWhatTheKernelDoes) {
    for (const ConvCase& c : k_cases) {
        if (c.x_gap || c.out_gap) continue;  // graph tensors are dense
        Problem p(c);
        const ConvArrays a = p.arrays();
        // Leaves the expected values in p.out for all the thread counts below; the comparison with
        // them is exact, without a tolerance.
        convolve_tiles(a, 0, step_tiles(a), best_kernel());
        for (const int threads : {1, 3, 8}) {
            // With no_alloc false, ggml gives each tensor its memory from this 64 MiB pool at
            // creation, which the copies below need. The compute call takes its work buffer from
            // the same pool.
            ggml_init_params params{64u << 20, nullptr, false};
            ggml_context* ctx = ggml_init(params);
            ASSERT_TRUE(ctx);
            // ggml's first dimension is the innermost, so this shape matches the step-by-step
            // layout of p.x and a plain copy will do.
            ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.channels, c.length);
            ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<std::int64_t>(p.packed.size()));
            ggml_tensor* b = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.rows) : nullptr;
            ggml_tensor* r = c.residual ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.rows, p.out_len) : nullptr;
            std::memcpy(x->data, p.x.data(), p.x.size() * sizeof(float));
            std::memcpy(w->data, p.packed.data(), p.packed.size() * sizeof(float));
            if (b) std::memcpy(b->data, p.bias.data(), p.bias.size() * sizeof(float));
            if (r) std::memcpy(r->data, p.residual.data(), p.residual.size() * sizeof(float));
            // This only adds the node to the context; nothing is computed until the graph runs.
            ggml_tensor* y = conv(ctx, x, w, c.rows, c.taps, c.dilation, c.pad, b, r);
            ASSERT_EQ(y->ne[0], c.rows);
            ASSERT_EQ(y->ne[1], p.out_len);
            ggml_cgraph* graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, y);
            ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
            const auto* got = static_cast<const float*>(y->data);
            // The values are copied out and compared before ggml_free releases the memory that got
            // points to.
            EXPECT_EQ(std::vector<float>(got, got + p.out.size()), p.out) << c.what << " on " << threads << " threads";
            ggml_free(ctx);
        }
    }
}

}  // namespace
}  // namespace quill::local_tts::codec

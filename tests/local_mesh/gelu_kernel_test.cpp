// GELU on the erf: the vector kernels against the definition computed in
// double precision, over the activations a network meets, both tails and
// lengths that end in a partial vector; and the ggml operations built on
// them (plain and gated, contiguous or not) at several thread counts.
#include <gtest/gtest.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/compute_threads.hpp"
#include "cpu_features.hpp"
#include "gelu_kernel.hpp"
#include "gelu_op.hpp"
#include "ggml_graph.hpp"

namespace quill::local_mesh {
namespace {

double gelu_exact(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

// Within a relative 1e-6 and the 1.5e-7 x^2 that float x^2 leaves in the
// tail's exponent (the values there are below 1e-5), or below 1e-30 where
// the tail is past the float range.
void expect_gelu(float x, float got, double want_times = 1.0) {
    const double want = want_times * gelu_exact(x);
    const double relative = 1e-6 + 1.5e-7 * static_cast<double>(x) * x;
    EXPECT_LE(std::fabs(got - want), relative * std::fabs(want) + 1e-30 * std::max(1.0, std::fabs(want_times)))
        << "x " << x;
}

std::vector<float> sweep() {
    std::vector<float> x;
    for (float v = -12.0f; v < 12.0f; v += 0.0037f) x.push_back(v);
    for (float v : {0.0f, -0.0f, 1e-20f, -1e-20f, 30.0f, -30.0f, 1e5f, -1e5f, 1e30f}) x.push_back(v);
    x.push_back(3.0f);  // the length ends in a partial vector
    return x;
}

struct Kernels {
    const char* name;
    bool available;
    void (*gelu)(const float*, float*, std::size_t);
    void (*gated)(const float*, const float*, float*, std::size_t);
};

TEST(GeluKernel, WithinARoundingOrTwoOfTheDefinition) {
    const Kernels kernels[] = {
        {"AVX2", cpu_has_avx2(), gelu_kernel::gelu_avx2, gelu_kernel::gated_gelu_avx2},
        {"AVX-512", cpu_has_avx512(), gelu_kernel::gelu_avx512, gelu_kernel::gated_gelu_avx512},
    };
    const std::vector<float> x = sweep();
    ASSERT_NE(x.size() % 16, 0u);
    std::vector<float> a(x.size());
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.5f + static_cast<float>(i % 7);
    int ran = 0;
    for (const Kernels& k : kernels) {
        if (!k.available) continue;
        ++ran;
        SCOPED_TRACE(k.name);
        // One float past the end of the output stays as it was.
        std::vector<float> y(x.size() + 1, 42.0f);
        k.gelu(x.data(), y.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) expect_gelu(x[i], y[i]);
        EXPECT_EQ(y.back(), 42.0f);
        std::vector<float> g(x.size() + 1, 42.0f);
        k.gated(a.data(), x.data(), g.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) expect_gelu(x[i], g[i], a[i]);
        EXPECT_EQ(g.back(), 42.0f);
        // In place, and no number stays no number.
        std::vector<float> nan{std::numeric_limits<float>::quiet_NaN(), 1.0f};
        k.gelu(nan.data(), nan.data(), nan.size());
        EXPECT_TRUE(std::isnan(nan[0]));
        expect_gelu(1.0f, nan[1]);
    }
    if (ran == 0) GTEST_SKIP() << "this processor runs no vector kernel";
}

class GeluOp : public ::testing::Test {
protected:
    void TearDown() override { set_compute_threads(0); }

    // The values of `make(x)` over a [width, rows] input of random floats
    // (scale 3), computed on `threads` threads.
    template <class Make>
    std::vector<float> run(Make make, std::int64_t width, std::int64_t rows, int threads) {
        set_compute_threads(threads);
        input_.resize(static_cast<std::size_t>(width * rows));
        std::mt19937 rng(3);
        std::normal_distribution<float> normal(0.0f, 3.0f);
        for (float& v : input_) v = normal(rng);
        GraphRun g(workspace_);
        ggml_tensor* out = make(g.ctx(), g.input(input_, width, rows));
        auto s = g.compute(out);
        EXPECT_TRUE(s) << s.error();
        return s ? GraphRun::read(out) : std::vector<float>{};
    }
    ComputeWorkspace workspace_;
    std::vector<float> input_;
};

TEST_F(GeluOp, PlainAndGatedMatchTheDefinitionAtEveryThreadCount) {
    constexpr std::int64_t width = 1037, rows = 9;  // rows shared unevenly, widths ending mid-vector
    const auto plain = run([](ggml_context* c, ggml_tensor* x) { return gelu_erf(c, x); }, width, rows, 1);
    ASSERT_EQ(plain.size(), input_.size());
    for (std::size_t i = 0; i < plain.size(); ++i) expect_gelu(input_[i], plain[i]);
    const auto gated = run([](ggml_context* c, ggml_tensor* x) { return gated_gelu(c, x); }, 2 * width, rows, 1);
    ASSERT_EQ(gated.size(), input_.size() / 2);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < width; ++i) {
            const float a = input_[r * 2 * width + i], b = input_[r * 2 * width + width + i];
            expect_gelu(b, gated[r * width + i], a);
        }
    for (int threads : {2, 4, 7}) {
        EXPECT_EQ(run([](ggml_context* c, ggml_tensor* x) { return gelu_erf(c, x); }, width, rows, threads), plain);
        EXPECT_EQ(run([](ggml_context* c, ggml_tensor* x) { return gated_gelu(c, x); }, 2 * width, rows, threads),
                  gated);
    }
}

TEST_F(GeluOp, AViewThatIsNotContiguousIsCopiedFirst) {
    auto transposed = [](ggml_context* c, ggml_tensor* x) { return gelu_erf(c, ggml_transpose(c, x)); };
    auto copied = [](ggml_context* c, ggml_tensor* x) { return gelu_erf(c, ggml_cont(c, ggml_transpose(c, x))); };
    EXPECT_EQ(run(transposed, 33, 17, 3), run(copied, 33, 17, 3));
    auto odd_gate = [](ggml_context* c, ggml_tensor* x) { return gated_gelu(c, ggml_transpose(c, x)); };
    const auto got = run(odd_gate, 17, 34, 3);
    ASSERT_EQ(got.size(), 17u * 17u);
    // The transposed gate's rows are the input's columns: a = x[0..16][col], b = x[17..33][col].
    for (std::size_t col = 0; col < 17; ++col)
        for (std::size_t i = 0; i < 17; ++i) {
            const float a = input_[i * 17 + col], b = input_[(i + 17) * 17 + col];
            const double want = a * (0.5 * b * (1.0 + std::erf(b / std::sqrt(2.0))));
            EXPECT_NEAR(got[col * 17 + i], want, 1e-5 * std::max(1.0, std::fabs(want)));
        }
}

}  // namespace
}  // namespace quill::local_mesh

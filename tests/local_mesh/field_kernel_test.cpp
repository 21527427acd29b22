// The fused field kernels against the ggml graph they replace, on random
// decoders of the widths a checkpoint may have (the tiny fixture's 16, the
// published 64, and widths that are no multiple of a vector), at points
// inside, on the edges of and outside the planes and at points that are no
// number; the same values at every thread count; and the graph taking over
// a decoder too wide for the kernels.
#include <gtest/gtest.h>
#include <ggml.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/compute_threads.hpp"
#include "field_decoder.hpp"
#include "field_kernel.hpp"
#include "ggml_graph.hpp"
#include "local_mesh/mesh_engine.hpp"

namespace quill::local_mesh {
namespace {

struct Decoder {
    ggml_context* ctx = nullptr;
    DecoderLayers layers;
    Decoder(const Decoder&) = delete;
    Decoder() = default;
    ~Decoder() {
        if (ctx) ggml_free(ctx);
    }
};

// Ten layers: 120 -> widths[0] -> ... -> widths[8] -> 4, weights scaled as
// the reference's random checkpoints are (the first layer's times `gain`).
void make_decoder(Decoder& d, const std::vector<std::int64_t>& widths, float gain, unsigned seed) {
    std::size_t floats = 0;
    std::int64_t in = 120;
    for (std::size_t l = 0; l < 10; ++l) {
        const std::int64_t out = l == 9 ? 4 : widths[l];
        floats += static_cast<std::size_t>((in + 1) * out);
        in = out;
    }
    d.ctx = ggml_init({floats * sizeof(float) + 32 * ggml_tensor_overhead(), nullptr, false});
    ASSERT_NE(d.ctx, nullptr);
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    in = 120;
    for (std::size_t l = 0; l < 10; ++l) {
        const std::int64_t out = l == 9 ? 4 : widths[l];
        ggml_tensor* w = ggml_new_tensor_2d(d.ctx, GGML_TYPE_F32, in, out);
        ggml_tensor* b = ggml_new_tensor_1d(d.ctx, GGML_TYPE_F32, out);
        const float scale = (l == 0 ? gain : 1.0f) * 1.5f / std::sqrt(static_cast<float>(in));
        for (std::int64_t i = 0; i < in * out; ++i) static_cast<float*>(w->data)[i] = normal(rng) * scale;
        for (std::int64_t i = 0; i < out; ++i) static_cast<float*>(b->data)[i] = normal(rng) * 0.1f;
        d.layers.emplace_back(w, b);
        in = out;
    }
}

PlaneTables random_planes(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    PlaneTables planes;
    for (auto& p : planes) {
        p.resize(std::size_t{k_plane_rows} * k_plane_features);
        for (float& x : p) x = normal(rng);
    }
    return planes;
}

// Random points over and beyond the planes, then the edges, corners and
// points that are no number; a count that fills no tile or share evenly.
std::vector<float> test_points() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coordinate(-1.2f, 1.2f);
    std::vector<float> p;
    for (int i = 0; i < 3001 * 3; ++i) p.push_back(coordinate(rng));
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float special[][3] = {{0.87f, 0.87f, 0.87f}, {-0.87f, -0.87f, -0.87f}, {0.0f, 0.0f, 0.0f},
                                {0.87f, -0.87f, 0.0f}, {1e30f, 0.0f, 0.0f},      {nan, 0.1f, 0.2f},
                                {0.1f, inf, 0.2f},     {0.1f, 0.2f, -inf},       {-1.2f, 1.2f, 0.5f}};
    for (const auto& s : special) p.insert(p.end(), s, s + 3);
    return p;
}

// Within `tolerance` of the larger of 1 and the value; infinities equal.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool ok = std::isinf(want[i]) ? got[i] == want[i]
                                            : std::fabs(got[i] - want[i]) <= tolerance * std::max(1.0f, std::fabs(want[i]));
        if (!ok && ++bad <= 5) ADD_FAILURE() << what << "[" << i << "]: " << got[i] << " against " << want[i];
    }
    EXPECT_EQ(bad, 0u) << what;
}

std::vector<FieldPath> kernel_paths() {
    std::vector<FieldPath> paths;
    for (FieldPath p : {FieldPath::avx2, FieldPath::avx512})
        if (field_path_available(p)) paths.push_back(p);
    return paths;
}

class FieldKernel : public ::testing::Test {
protected:
    void SetUp() override {
        set_compute_threads(3);
        if (kernel_paths().empty()) GTEST_SKIP() << "this processor runs no fused field kernel";
    }
    void TearDown() override { set_compute_threads(0); }
    ComputeWorkspace workspace_;
};

TEST_F(FieldKernel, SiluIsWithinAFewRoundingsOfItsDefinition) {
    // A sweep over the activations a decoder meets and beyond the range its
    // exponential is held to, in steps that land between the range
    // reduction's breakpoints.
    std::vector<float> x;
    for (float v = -120.0f; v < 120.0f; v += 0.0137f) x.push_back(v);
    for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 87.5f, -87.5f, 88.5f, -88.5f}) x.push_back(v);
    x.push_back(std::numeric_limits<float>::quiet_NaN());
    while (x.size() % 16 != 0) x.push_back(1.0f);
    const std::pair<FieldPath, void (*)(float*, std::size_t)> kernels[] = {
        {FieldPath::avx2, field_kernel::silu_avx2}, {FieldPath::avx512, field_kernel::silu_avx512}};
    for (const auto& [path, silu] : kernels) {
        if (!field_path_available(path)) continue;
        std::vector<float> y = x;
        silu(y.data(), y.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (std::isnan(x[i])) {
                EXPECT_TRUE(std::isnan(y[i]));
                continue;
            }
            const double want = x[i] / (1.0 + std::exp(-static_cast<double>(x[i])));
            // 4 roundings relative, or absolutely nothing a float sum notices.
            EXPECT_LE(std::fabs(y[i] - want), 4.8e-7 * std::fabs(want) + 1e-30) << x[i];
        }
    }
}

TEST_F(FieldKernel, AgreesWithTheGraphAtEveryWidth) {
    // The paths sum in different orders (the kernels with fused
    // multiply-adds): a few float roundings apart, which a loud first layer
    // magnifies by its gain.
    struct Case {
        const char* what;
        std::vector<std::int64_t> widths;
        float gain;
        float density_tolerance, colour_tolerance;
    };
    const Case cases[] = {
        {"16 wide, as the tiny checkpoint", std::vector<std::int64_t>(9, 16), 1.0f, 2e-5f, 5e-6f},
        {"64 wide, as the published decoder", std::vector<std::int64_t>(9, 64), 1.0f, 2e-5f, 5e-6f},
        {"widths that fill no vector", {40, 72, 8, 1, 200, 24, 56, 3, 100}, 1.0f, 2e-5f, 5e-6f},
        {"loud: first activations far beyond the exponent's range", std::vector<std::int64_t>(9, 64), 60.0f, 5e-4f,
         1e-4f},
    };
    const PlaneTables planes = random_planes(3);
    const std::vector<float> points = test_points();
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d;
        make_decoder(d, c.widths, c.gain, seed++);
        auto graph = decode_field(d.layers, planes, points, FieldPath::graph, workspace_);
        ASSERT_TRUE(graph) << graph.error();
        for (FieldPath path : kernel_paths()) {
            SCOPED_TRACE(path == FieldPath::avx2 ? "AVX2" : "AVX-512");
            auto fused = decode_field(d.layers, planes, points, path, workspace_);
            ASSERT_TRUE(fused) << fused.error();
            expect_close(fused->density, graph->density, c.density_tolerance, "density");
            expect_close(fused->colour, graph->colour, c.colour_tolerance, "colour");
        }
        auto fastest = decode_field(d.layers, planes, points, FieldPath::fastest, workspace_);
        ASSERT_TRUE(fastest) << fastest.error();
        expect_close(fastest->density, graph->density, c.density_tolerance, "density");
    }
}

TEST_F(FieldKernel, PointsOffThePlanesAndNoNumbersGetTheFeaturelessValue) {
    // A point outside every plane, and one that is no number, read zero
    // features: the decoder's answer to zeros, at whatever point.
    Decoder d;
    make_decoder(d, std::vector<std::int64_t>(9, 64), 1.0f, 9);
    const PlaneTables planes = random_planes(4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> points{5.0f, 5.0f, 5.0f, nan, nan, nan, -3.0f, 4.0f, 1e30f};
    auto graph = decode_field(d.layers, planes, points, FieldPath::graph, workspace_);
    ASSERT_TRUE(graph) << graph.error();
    for (FieldPath path : kernel_paths()) {
        auto fused = decode_field(d.layers, planes, points, path, workspace_);
        ASSERT_TRUE(fused) << fused.error();
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(fused->density[i], fused->density[0]);
            EXPECT_TRUE(std::isfinite(fused->density[i]));
        }
        expect_close(fused->density, graph->density, 2e-5f, "density");
    }
}

TEST_F(FieldKernel, TheSameValuesAtEveryThreadCount) {
    Decoder d;
    make_decoder(d, std::vector<std::int64_t>(9, 64), 1.0f, 5);
    const PlaneTables planes = random_planes(6);
    const std::vector<float> points = test_points();
    for (FieldPath path : kernel_paths()) {
        set_compute_threads(1);
        auto one = decode_field(d.layers, planes, points, path, workspace_);
        ASSERT_TRUE(one) << one.error();
        for (int threads : {2, 5, 8}) {
            set_compute_threads(threads);
            auto many = decode_field(d.layers, planes, points, path, workspace_);
            ASSERT_TRUE(many) << many.error();
            EXPECT_EQ(many->density, one->density) << threads;
            EXPECT_EQ(many->colour, one->colour) << threads;
        }
    }
}

TEST_F(FieldKernel, ADecoderTooWideForTheKernelsTakesTheGraph) {
    Decoder d;
    std::vector<std::int64_t> widths(9, 16);
    widths[4] = 1025;
    make_decoder(d, widths, 1.0f, 8);
    const PlaneTables planes = random_planes(2);
    const std::vector<float> points{0.1f, 0.2f, 0.3f, -0.5f, 0.4f, 0.0f};
    auto graph = decode_field(d.layers, planes, points, FieldPath::graph, workspace_);
    ASSERT_TRUE(graph) << graph.error();
    auto fastest = decode_field(d.layers, planes, points, FieldPath::fastest, workspace_);
    ASSERT_TRUE(fastest) << fastest.error();
    EXPECT_EQ(fastest->density, graph->density);
    EXPECT_EQ(fastest->colour, graph->colour);
    for (FieldPath path : kernel_paths()) {
        auto r = decode_field(d.layers, planes, points, path, workspace_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the decoder is too wide for the fused field kernel");
    }
}

TEST_F(FieldKernel, MisshapenPlanesAndPointsAreRefusedOnEveryPath) {
    Decoder d;
    make_decoder(d, std::vector<std::int64_t>(9, 16), 1.0f, 4);
    PlaneTables planes = random_planes(1);
    const std::vector<float> points{0.1f, 0.2f, 0.3f};
    std::vector<FieldPath> paths = kernel_paths();
    paths.push_back(FieldPath::graph);
    paths.push_back(FieldPath::fastest);
    PlaneTables short_plane = planes;
    short_plane[2].pop_back();
    for (FieldPath path : paths) {
        auto no_points = decode_field(d.layers, planes, {}, path, workspace_);
        ASSERT_FALSE(no_points);
        EXPECT_EQ(no_points.error(), "the field needs N x 3 points");
        auto ragged = decode_field(d.layers, planes, std::span<const float>(points).first(2), path, workspace_);
        ASSERT_FALSE(ragged);
        EXPECT_EQ(ragged.error(), "the field needs N x 3 points");
        auto r = decode_field(d.layers, short_plane, points, path, workspace_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "a plane table is not 4096 x 40");
    }
}

}  // namespace
}  // namespace quill::local_mesh

// The mesh network on ggml against the PyTorch reference's goldens
// (mesh_reference.py wrote them with the tiny checkpoint): the position
// table, the planes, densities and colours at points, the whole res-64
// grid and the surface over it; progress and cancel; and checkpoints with a
// missing or misnamed tensor.
#include <gtest/gtest.h>

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/compute_threads.hpp"
#include "local_mesh/mesh_engine.hpp"
#include "local_mesh/surface.hpp"
#include "ml/checkpoint.hpp"

namespace quill::local_mesh {
namespace {

namespace fs = std::filesystem;
const fs::path k_tiny = fs::path(QUILL_MESH_TEST_DIR) / "tiny";
// The first number is the patch projection's output width: the load test below passes 256 instead
// and is told that [256, 3, 16, 16] was expected.
const MeshShape k_shape{128, 2, 128, 2};

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reinterprets a file, after skip_bytes, as values of T in the machine's own byte order. Leftover
// bytes that do not fill a T are dropped. skip_bytes must not exceed the file's size, because the
// subtraction is unsigned. With no skip, a file that cannot be opened gives an empty vector, which
// the size check in expect_close then reports.
template <class T>
std::vector<T> read_as(const fs::path& p, std::size_t skip_bytes = 0) {
    const auto b = read_bytes(p);
    std::vector<T> out((b.size() - skip_bytes) / sizeof(T));
    std::memcpy(out.data(), b.data() + skip_bytes, out.size() * sizeof(T));
    return out;
}

// The golden planes are compared with what the engine makes of this picture, so the formula and
// planes.bin must change together. The layout is one whole channel after another; channel 1, row
// 2, column 3 holds (21 + 6 + 50) / 255, about 0.302.
std::vector<float> synthetic_picture() {
    std::vector<float> p(3 * 512 * 512);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                p[(c * 512 + y) * 512 + x] = static_cast<float>((x * 7 + y * 3 + c * 50) % 256) / 255.0f;
    return p;
}

void expect_close(std::span<const float> got, std::span<const float> want, float tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(std::fabs(got[i] - want[i]) <= tolerance * std::max(1.0f, std::fabs(want[i])))) {
            // Only the first five differences are printed; the total below covers the rest.
            if (++bad <= 5) ADD_FAILURE() << what << "[" << i << "]: " << got[i] << " against " << want[i];
        }
    EXPECT_EQ(bad, 0u) << what;
}

// The checkpoint with one tensor's name changed in place (same length, so
// the archive stays valid).
fs::path with_renamed(const std::string& from, const std::string& to, const std::string& file) {
    auto bytes = read_bytes(k_tiny / "model.ckpt");
    const std::string text(bytes.begin(), bytes.end());
    // Only the first occurrence is changed, and the copy below writes the length of the new name,
    // so both names must be equally long.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    std::memcpy(bytes.data() + at, to.data(), to.size());
    // The process id keeps test processes that run side by side apart, and the suffix separates
    // the files of one process. The caller removes the file.
    const fs::path out = fs::temp_directory_path() / ("quill-mesh-" + std::to_string(::getpid()) + "-" + file);
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return out;
}

// One engine and one set of planes are made for the whole suite, as loading and encoding are the
// slow part. Tests share them and must not change them. If the setup fails, its ASSERT returns
// early and the pointers stay null, which the null checks in the tests catch.
class MeshEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_compute_threads(1);
        auto e = load_mesh_engine(k_tiny / "model.ckpt", k_shape);
        ASSERT_TRUE(e) << e.error();
        engine_ = new MeshEngine(std::move(*e));
        const std::atomic<bool> cancel{false};
        auto p = encode_picture(*engine_, synthetic_picture(), [](std::string_view, float) {}, cancel);
        ASSERT_TRUE(p) << p.error();
        planes_ = new PlaneTables(std::move(*p));
    }
    static void TearDownTestSuite() {
        delete planes_;
        delete engine_;
    }
    static MeshEngine* engine_;
    static PlaneTables* planes_;
};
MeshEngine* MeshEngineTest::engine_ = nullptr;
PlaneTables* MeshEngineTest::planes_ = nullptr;

TEST_F(MeshEngineTest, LoadSkipsThePoolerAndInterpolatesThePositionTable) {
    ASSERT_NE(engine_, nullptr);
    // The pooler's weights are in the checkpoint but are left out on loading; the memory count in
    // the load test leaves them out as well.
    EXPECT_FALSE(engine_->tensors.contains("image_tokenizer.model.pooler.dense.weight"));
    EXPECT_TRUE(engine_->tensors.contains("decoder.layers.4.weight"));  // stored as F16
    expect_close(engine_->position_table, read_as<float>(k_tiny / "postable.bin"), 1e-5f, "position table");
    const BicubicTaps t = position_taps(0);
    // The first output sample lies at -0.28125, which is 0.71875 past tap -1. Its four taps are
    // -2, -1, 0 and 1, and those below zero are clamped to row 0.
    EXPECT_EQ(std::vector<int>(t.rows, t.rows + 4), (std::vector<int>{0, 0, 0, 1}));
    const float a = -0.75f, s = 0.71875f;
    // The cubic kernel's inner branch, for the tap at distance s: about 0.302 here.
    EXPECT_FLOAT_EQ(t.weights[1], ((a + 2) * s - (a + 3)) * s * s + 1);
    EXPECT_NEAR(t.weights[0] + t.weights[1] + t.weights[2] + t.weights[3], 1.0f, 1e-6);
}

// The VmFlags of every mapping of this process that overlaps [first, end).
std::vector<std::string> mapping_flags(std::uintptr_t first, std::uintptr_t end) {
    std::ifstream maps("/proc/self/smaps");
    std::vector<std::string> flags;
    std::string line;
    // Carries the verdict on a mapping's first line down to its VmFlags line, which comes several
    // lines later.
    bool overlaps = false;
    while (std::getline(maps, line)) {
        std::uintptr_t lo = 0, hi = 0;
        // Both hexadecimal numbers must be read. A field name may start with a hex digit, like the
        // A of AnonHugePages, but no dash follows, so only one number at most is converted.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {  // a mapping's first line
            // Both ranges exclude their end, so a mapping that stops exactly at first does not
            // overlap.
            overlaps = lo < end && first < hi;
            continue;
        }
        if (overlaps && line.rfind("VmFlags:", 0) == 0) flags.push_back(line);
    }
    return flags;
}

TEST_F(MeshEngineTest, TheWeightsAskForHugePages) {
    // Widening into 4 KiB pages faults once a page; the weights' memory is
    // advised for 2 MiB pages before it is written (the "hg" flag).
    if (!fs::exists("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no transparent huge pages";
    ASSERT_NE(engine_, nullptr);
    // Opposite extremes to start from, so that the first tensor sets both ends.
    std::uintptr_t first = UINTPTR_MAX, end = 0;
    for (const auto& [name, t] : engine_->tensors) {
        const auto at = reinterpret_cast<std::uintptr_t>(t->data);
        first = std::min(first, at);
        end = std::max(end, at + ggml_nbytes(t));
    }
    // A range of this length holds at least one whole aligned 2 MiB page wherever it begins; a
    // shorter one might hold none, and the flag check would prove little.
    ASSERT_GT(end - first, std::uintptr_t{4} << 20) << "the tiny weights no longer span a whole huge page";
    const auto flags = mapping_flags(first, end);
    ASSERT_FALSE(flags.empty());
    // One flagged mapping is enough, because the range can also touch others. The leading space
    // ties the match to the start of a flag.
    EXPECT_TRUE(std::any_of(flags.begin(), flags.end(), [](const std::string& f) { return f.find(" hg") != std::string::npos; }));
}

TEST_F(MeshEngineTest, PlanesMatchTheReference) {
    ASSERT_NE(planes_, nullptr);
    // Each plane is a 64 by 64 table with 40 features a row. The picks include the first and last
    // rows and the step from one line to the next (63 to 64). The golden file holds only these: 3
    // * 7 * 40 = 840 floats.
    const std::vector<std::size_t> rows{0, 1, 63, 64, 2047, 4032, 4095};
    const auto want = read_as<float>(k_tiny / "planes.bin");
    std::vector<float> got;
    for (int p = 0; p < 3; ++p)
        for (std::size_t r : rows)
            got.insert(got.end(), (*planes_)[p].begin() + static_cast<std::ptrdiff_t>(r * 40),
                       (*planes_)[p].begin() + static_cast<std::ptrdiff_t>(r * 40 + 40));
    expect_close(got, want, 2e-4f, "planes");
}

TEST_F(MeshEngineTest, FieldAtPointsAndOnTheWholeGridMatchesTheReference) {
    ASSERT_NE(planes_, nullptr);
    const auto golden = read_as<float>(k_tiny / "points.bin");
    // Seven floats a point, stored as blocks and not interleaved: all positions, then all
    // densities, then all colours. For 10 points they are floats 0-29, 30-39 and 40-69.
    const std::size_t n = golden.size() / 7;
    const std::span<const float> points(golden.data(), n * 3);
    const std::atomic<bool> cancel{false};
    // Every path this processor runs, and the one a run takes.
    for (FieldPath path : {FieldPath::fastest, FieldPath::graph, FieldPath::avx2, FieldPath::avx512}) {
        // Paths that this processor cannot run are passed over, so the coverage depends on the
        // machine.
        if (!field_path_available(path)) continue;
        SCOPED_TRACE(static_cast<int>(path));
        auto v = query_field(*engine_, *planes_, points, path);
        ASSERT_TRUE(v) << v.error();
        expect_close(v->density, std::span<const float>(golden).subspan(n * 3, n), 1e-3f, "density");
        expect_close(v->colour, std::span<const float>(golden).subspan(n * 4, n * 3), 1e-4f, "colour");
        for (float c : v->colour) EXPECT_TRUE(c > 0.0f && c < 1.0f);

        auto grid = sample_density_grid(
            [&](std::span<const float> p) { return query_field(*engine_, *planes_, p, path); }, 64, cancel,
            [](std::string_view, float) {});
        ASSERT_TRUE(grid) << grid.error();
        expect_close(*grid, read_as<float>(k_tiny / "grid64.bin"), 1e-3f, "grid");
        // The grid has 64 * 64 * 64 = 262,144 values; ASSERT stops at the first bad one.
        for (float d : *grid) ASSERT_GT(d, 0.0f);
    }
}

TEST(MeshSurface, TheGoldenGridGivesTheReferenceSurface) {
    const auto grid = read_as<float>(k_tiny / "grid64.bin");
    const auto head = read_as<std::uint32_t>(k_tiny / "surface64.bin");
    const std::uint32_t v = head[0], f = head[1];
    // The file is two counts, the vertex floats, then the triangle ids. This read runs on to the
    // end of the file, so its tail is ids taken as floats; the comparison below uses only the
    // first 3 * v values.
    const auto vertices = read_as<float>(k_tiny / "surface64.bin", 8);
    const auto ids = read_as<std::uint32_t>(k_tiny / "surface64.bin", 8 + 12 * std::size_t{v});
    const Surface s = surface_nets(grid, 64);
    ASSERT_EQ(s.vertices.size(), 3 * std::size_t{v});
    ASSERT_EQ(s.triangles.size(), 3 * std::size_t{f});
    // Ids are compared exactly, so the order of vertices and triangles and the winding must match
    // too. The sizes are asserted first because std::equal takes its length from the first range
    // alone.
    EXPECT_TRUE(std::equal(s.triangles.begin(), s.triangles.end(), ids.begin()));
    expect_close(s.vertices, std::span<const float>(vertices).first(3 * std::size_t{v}), 1e-5f, "vertices");
}

TEST_F(MeshEngineTest, EncodeReportsProgressAndStopsOnCancel) {
    std::vector<float> fractions;
    std::atomic<bool> cancel{false};
    const auto picture = synthetic_picture();
    int seen = 0;
    auto r = encode_picture(*engine_, picture,
                            [&](std::string_view stage, float f) {
                                EXPECT_EQ(stage, "encode");
                                fractions.push_back(f);
                                if (++seen == 3) cancel = true;  // during the first backbone block
                            },
                            cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    // The third report sets the flag and no fourth follows, so the cancel is noticed before
    // another step is reported.
    EXPECT_EQ(fractions, (std::vector<float>{0.0f, 0.05f, 0.1f}));
}

TEST(MeshEngineLoad, IncompleteAndMisnamedCheckpoints) {
    // This test does not use the fixture, so it sets the thread count itself.
    set_compute_threads(1);
    const fs::path no_output = with_renamed("decoder.layers.18.weight", "decoder.layers.18.weighX", "a.ckpt");
    auto e = load_mesh_engine(no_output, k_shape);
    ASSERT_FALSE(e);
    // This tensor is looked for while loading. The missing bias below passes the load and is
    // reported only when the network runs.
    EXPECT_EQ(e.error(), "the model file is incomplete (no decoder.layers.18.weight); delete it and download it again");
    fs::remove(no_output);

    const fs::path no_bias =
        with_renamed("backbone.transformer_blocks.1.norm2.bias", "backbone.transformer_blocks.1.norm2.biaX", "b.ckpt");
    auto loaded = load_mesh_engine(no_bias, k_shape);
    // Removed as soon as it is loaded; the runs below do not open it again.
    fs::remove(no_bias);
    ASSERT_TRUE(loaded) << loaded.error();
    const std::atomic<bool> cancel{false};
    // Run twice to show that a failed run leaves the engine able to give the same answer again.
    for (int run = 0; run < 2; ++run) {
        auto r = encode_picture(*loaded, synthetic_picture(), [](std::string_view, float) {}, cancel);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "missing weight backbone.transformer_blocks.1.norm2.bias");
    }

    // A shape the weights do not have fails the run with both shapes.
    auto wide = load_mesh_engine(k_tiny / "model.ckpt", MeshShape{256, 2, 128, 2});
    // Loading succeeds despite the wrong width, because the shapes are compared when the network
    // asks for its weights.
    ASSERT_TRUE(wide) << wide.error();
    auto r = encode_picture(*wide, synthetic_picture(), [](std::string_view, float) {}, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "weight image_tokenizer.model.embeddings.patch_embeddings.projection.weight has shape [128, 3, 16, 16], "
              "expected [256, 3, 16, 16]");

    // The weights widened to 32-bit floats must fit the room admitted for
    // the engine, checked before any of them is allocated.
    std::uint64_t widened = 0;
    {
        auto file = ml::CheckpointFile::open(k_tiny / "model.ckpt");
        ASSERT_TRUE(file) << file.error();
        for (const auto& t : file->tensors())
            if (t.name.find("pooler") == std::string::npos) widened += t.elements * 4;
    }
    // The limit is inclusive: exactly the needed bytes pass, and one byte less is refused.
    ASSERT_TRUE(load_mesh_engine(k_tiny / "model.ckpt", k_shape, widened));
    auto too_big = load_mesh_engine(k_tiny / "model.ckpt", k_shape, widened - 1);
    ASSERT_FALSE(too_big);
    // The message gives whole megabytes of 1,000,000 bytes, rounded down.
    EXPECT_EQ(too_big.error(), "the model file's weights need more than the " + std::to_string((widened - 1) / 1'000'000) +
                                   " MB the 3D model is given");

    auto missing = load_mesh_engine(k_tiny / "no-such.ckpt", k_shape);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "open checkpoint: No such file or directory");
}

TEST(MeshField, SamplePlaneAtTheEdgeAndTheCentre) {
    set_compute_threads(1);
    std::vector<float> table(4096 * 40);
    // Each value tells its origin: the whole part is the row and the thousandths are the feature,
    // so a wrong pixel or a mixed-up feature shows in the result.
    for (std::size_t r = 0; r < 4096; ++r)
        for (std::size_t f = 0; f < 40; ++f) table[r * 40 + f] = static_cast<float>(r) + 0.001f * static_cast<float>(f);
    // Both values fit (p + 1) * 32 - 0.5, which puts pixel centres at whole numbers and the edge
    // half a pixel beyond the last one.
    EXPECT_FLOAT_EQ(plane_coordinate(1.0f), 63.5f);
    EXPECT_FLOAT_EQ(plane_coordinate(0.0f), 31.5f);
    const std::vector<float> u{1.0f, 0.0f}, v{0.0f, 0.0f};
    auto f = sample_plane(table, u, v);
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(f->size(), 80u);
    // px 63.5: column 63 at half weight, column 64 outside; rows 31 and 32 halved.
    EXPECT_NEAR((*f)[0], 0.25f * (table[(31 * 64 + 63) * 40] + table[(32 * 64 + 63) * 40]), 1e-3);
    // The origin mixes pixels 31 and 32 equally.
    EXPECT_NEAR((*f)[40 + 5], 0.25f * (table[(31 * 64 + 31) * 40 + 5] + table[(31 * 64 + 32) * 40 + 5] +
                                       table[(32 * 64 + 31) * 40 + 5] + table[(32 * 64 + 32) * 40 + 5]),
                1e-3);
}

TEST(MeshField, PointsThatAreNoNumberGetNoFeatures) {
    set_compute_threads(1);
    // A table of ones, so a single pixel read with any weight would make the result differ from
    // zero.
    const std::vector<float> table(4096 * 40, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // 1e30 is finite but too large for an integer index, and converting such a value, or a NaN or
    // infinity, is undefined in C++. The last point has a good u, so v is tested on its own.
    const std::vector<float> u{nan, inf, -inf, 1e30f, 0.0f}, v{0.0f, 0.0f, 0.0f, 0.0f, nan};
    auto f = sample_plane(table, u, v);
    ASSERT_TRUE(f) << f.error();
    for (float x : *f) EXPECT_EQ(x, 0.0f);
}

}  // namespace
}  // namespace quill::local_mesh

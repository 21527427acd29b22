// The surface on analytic fields: a single inside point, the swapped field,
// the level itself, an open border, the chunking of the field and the
// colours, cancellation, and a sphere through the whole run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "local_mesh/surface.hpp"

namespace quill::local_mesh {
namespace {

// Checks the surface extraction on fields whose answers can be worked out by hand. Small tests
// fill a density cube with grid_with and pass it straight to surface_nets; larger ones send a
// field function through sample_density_grid or the whole of extract_surface, then compare counts,
// positions, winding, progress and errors. Grid data is flat with k fastest, so in a cube of 5 the
// point (2, 2, 2) sits at 2 + 5 * (2 + 5 * 2) = 62. Densities above 25 count as inside, and
// vertices and triangles are flat lists, three numbers to each.
std::vector<float> grid_with(std::uint32_t res, float background, std::vector<std::array<std::uint32_t, 4>> points) {
    std::vector<float> d(std::size_t{res} * res * res, background);
    for (auto [i, j, k, value] : points) d[k + res * (j + std::size_t{res} * i)] = static_cast<float>(value);
    return d;
}

// Every edge of a closed surface is used once in each direction.
bool closed(const std::vector<std::uint32_t>& t) {
    // Keyed by the ordered pair, so (a, b) and (b, a) are separate entries; a neighbour wound the
    // wrong way shows up as a count of 2.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
    // Reads three indices at a time, so the list's length must be a multiple of 3. An empty list
    // passes as closed, which is why callers check the triangle count or the volume too.
    for (std::size_t n = 0; n < t.size(); n += 3)
        for (int e = 0; e < 3; ++e) ++edges[{t[n + e], t[n + (e + 1) % 3]}];
    for (const auto& [e, count] : edges)
        if (count != 1 || edges.count({e.second, e.first}) != 1) return false;
    return true;
}

TEST(SurfaceNets, OneInsidePointMakesAClosedBox) {
    const auto density = grid_with(5, 0.0f, {{2, 2, 2, 30}});
    const Surface s = surface_nets(density, 5);
    // The point is a corner of eight cells, and each gets one vertex.
    EXPECT_EQ(s.vertices.size(), 8u * 3);
    // Six grid edges leave the point and each is crossed once; every crossing gives a quad of two
    // triangles, so 6 * 2 = 12.
    ASSERT_EQ(s.triangles.size(), 12u * 3);
    EXPECT_TRUE(closed(s.triangles));
    // Cell (1, 1, 1) crosses on its three edges into corner 7 at t = 25 / 30.
    const float t = 25.0f / 30.0f;
    // The three crossings are (t, 1, 1), (1, t, 1) and (1, 1, t) within the cell, and the vertex
    // is their mean: 1 + (2 + 0.8333) / 3 = 1.9444 on each axis.
    EXPECT_FLOAT_EQ(s.vertices[0], 1.0f + (1.0f + 1.0f + t) / 3.0f);
    EXPECT_FLOAT_EQ(s.vertices[1], 1.0f + (1.0f + t + 1.0f) / 3.0f);
    EXPECT_FLOAT_EQ(s.vertices[2], 1.0f + (t + 1.0f + 1.0f) / 3.0f);
}

TEST(SurfaceNets, SwappingInsideAndOutsideReversesTheWinding) {
    const auto density = grid_with(6, 0.0f, {{2, 3, 2, 30}, {3, 3, 2, 40}});
    std::vector<float> swapped(density.size());
    // Mirrors each density about the level 25: 0 becomes 50, 30 becomes 20 and 40 becomes 10. The
    // crossings stay put, since (25 - 0) / (30 - 0) and (25 - 50) / (20 - 50) are both 0.8333, and
    // only the side that counts as inside changes.
    for (std::size_t n = 0; n < density.size(); ++n) swapped[n] = 50.0f - density[n];
    const Surface a = surface_nets(density, 6), b = surface_nets(swapped, 6);
    ASSERT_FALSE(a.triangles.empty());
    EXPECT_EQ(a.vertices, b.vertices);
    ASSERT_EQ(a.triangles.size(), b.triangles.size());
    for (std::size_t n = 0; n < a.triangles.size(); n += 3) {
        // The first index of each triangle stays and the other two trade places, which reverses
        // the winding without changing the order of the triangles.
        EXPECT_EQ(a.triangles[n], b.triangles[n]);
        EXPECT_EQ(a.triangles[n + 1], b.triangles[n + 2]);
        EXPECT_EQ(a.triangles[n + 2], b.triangles[n + 1]);
    }
    EXPECT_NEAR(signed_volume(a.vertices, a.triangles), -signed_volume(b.vertices, b.triangles), 1e-6);
}

TEST(SurfaceNets, TheLevelItselfIsOutsideAndTheBorderStaysOpen) {
    // The comparison with the level is strict: 25 gives no surface, 26 on the next line does.
    EXPECT_TRUE(surface_nets(grid_with(5, 0.0f, {{2, 2, 2, 25}}), 5).triangles.empty());
    EXPECT_FALSE(surface_nets(grid_with(5, 0.0f, {{2, 2, 2, 26}}), 5).triangles.empty());
    // A point on the grid's face: only the quad of its edge into the grid.
    const Surface face = surface_nets(grid_with(5, 0.0f, {{0, 2, 2, 30}}), 5);
    // Only four cells touch a point on the face i = 0. Its edges along j and k lie in that face,
    // where two of the four cells a quad needs would be outside the grid.
    EXPECT_EQ(face.vertices.size(), 4u * 3);
    EXPECT_EQ(face.triangles.size(), 2u * 3);
    // Crossings only inside the outer layer give nothing.
    EXPECT_TRUE(surface_nets(grid_with(5, 0.0f, {{0, 0, 2, 30}}), 5).triangles.empty());
}

// A ball of radius r around c: density 50 inside, falling off outside.
FieldFunction ball(std::array<float, 3> c, float r, std::array<float, 3> colour, int* calls = nullptr) {
    // Captures by copy, so the field outlives the arguments it was built from; only the counter
    // behind calls must stay alive as long as the field is used.
    return [=](std::span<const float> points) -> Result<FieldValues> {
        if (calls) ++*calls;
        FieldValues v;
        for (std::size_t n = 0; n < points.size(); n += 3) {
            const float dx = points[n] - c[0], dy = points[n + 1] - c[1], dz = points[n + 2] - c[2];
            // The density passes 25 exactly at distance r and changes by 100 per unit. With r =
            // 0.3 it is 55 at the centre and 15 at distance 0.4.
            v.density.push_back(25.0f + 100.0f * (r - std::sqrt(dx * dx + dy * dy + dz * dz)));
            v.colour.insert(v.colour.end(), colour.begin(), colour.end());
        }
        return v;
    };
}

TEST(SurfaceNets, FieldChunksAndProgress) {
    const std::atomic<bool> cancel{false};
    // Pairs of resolution and expected field calls. 128 cubed over 4 and 256 cubed over 32 both
    // come to 524288 points a chunk, while 64 cubed is 262144 and fits in one.
    for (auto [res, chunks] : {std::pair{64u, 1u}, {128u, 4u}, {256u, 32u}}) {
        SCOPED_TRACE(res);
        std::vector<float> fractions;
        auto d = sample_density_grid(ball({0, 0, 0}, 0.5f, {0, 0, 0}), res, cancel,
                                     [&](std::string_view stage, float f) {
                                         EXPECT_EQ(stage, "field");
                                         fractions.push_back(f);
                                     });
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->size(), std::size_t{res} * res * res);
        ASSERT_EQ(fractions.size(), chunks);
        // Each report carries the share done before its chunk, so the last one stays below 0.9:
        // for 128 they are 0.5, 0.6, 0.7 and 0.8.
        for (std::size_t k = 0; k < chunks; ++k) EXPECT_NEAR(fractions[k], 0.5f + 0.4f * k / chunks, 1e-6);
    }
}

TEST(SurfaceNets, EveryChunkSamplesItsOwnGridPoints) {
    // Fields that give one coordinate of each point back as its density:
    // the grid's order across chunk borders, k fastest.
    const std::atomic<bool> cancel{false};
    // 81 cubed is 531441 points, a little over the 524288 that a chunk averages at 128, so the two
    // sizes try an uneven split and an even one.
    for (std::uint32_t res : {81u, 128u}) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const FieldFunction coordinate = [axis](std::span<const float> p) -> Result<FieldValues> {
                FieldValues v;
                for (std::size_t n = 0; n < p.size() / 3; ++n) v.density.push_back(p[n * 3 + axis]);
                return v;
            };
            auto d = sample_density_grid(coordinate, res, cancel, [](std::string_view, float) {});
            ASSERT_TRUE(d) << d.error();
            // Mismatches are counted and checked once per axis, as a check per point could print
            // up to 128 cubed = 2097152 failures. l advances with k fastest, the order the grid
            // must have.
            std::size_t l = 0, wrong = 0;
            for (std::uint32_t i = 0; i < res; ++i)
                for (std::uint32_t j = 0; j < res; ++j)
                    for (std::uint32_t k = 0; k < res; ++k, ++l) {
                        const std::uint32_t index[3] = {i, j, k};
                        // Compares floats exactly: the field must receive the very values
                        // grid_position returns, with no rounding drift between chunks.
                        wrong += (*d)[l] != grid_position(index[axis], res);
                    }
            EXPECT_EQ(wrong, 0u) << "res " << res << ", axis " << axis;
        }
    }
}

TEST(SurfaceNets, ABallThroughTheWholeRun) {
    const std::atomic<bool> cancel{false};
    std::vector<std::pair<std::string, float>> events;
    const std::array<float, 3> centre{0.2f, 0.4f, -0.1f};
    auto mesh = extract_surface(ball(centre, 0.3f, {0.5f, 0.2f, 1.0f}), 64, cancel,
                                [&](std::string_view s, float f) { events.emplace_back(s, f); });
    ASSERT_TRUE(mesh) << mesh.error();
    // A resolution of 64 needs one field chunk, hence a single "field" event before the mesh and
    // colour stages.
    const std::vector<std::pair<std::string, float>> want{{"field", 0.5f}, {"mesh", 0.9f}, {"colour", 0.95f}};
    EXPECT_EQ(events, want);
    const std::size_t v = mesh->vertices.size() / 3;
    ASSERT_EQ(mesh->colours.size(), v * 3);
    EXPECT_TRUE(closed(mesh->triangles));
    // Halves round away from zero: 0.5 x 255 = 127.5 becomes 128.
    EXPECT_EQ(mesh->colours[0], 128);
    EXPECT_EQ(mesh->colours[1], 51);
    EXPECT_EQ(mesh->colours[2], 255);
    // Positive volume near the ball's, centred at the turned centre (x, z, -y).
    const double volume = signed_volume(mesh->vertices, mesh->triangles);
    // 0.027 is the radius cubed, 0.3 * 0.3 * 0.3, so the expected volume is about 0.1131.
    EXPECT_NEAR(volume, 4.0 / 3.0 * std::numbers::pi * 0.027, 0.01);
    double mean[3] = {0, 0, 0};
    for (std::size_t n = 0; n < v; ++n)
        for (int a = 0; a < 3; ++a) {
            mean[a] += mesh->vertices[n * 3 + a] / static_cast<double>(v);
            EXPECT_LE(std::fabs(mesh->vertices[n * 3 + a]), 0.87f);
        }
    // The centre (0.2, 0.4, -0.1) turned to (x, z, -y) is (0.2, -0.1, -0.4). The mean of the
    // vertices may stand for the centre because the ball lies wholly inside the grid and its
    // vertices spread evenly around it.
    EXPECT_NEAR(mean[0], 0.2, 0.01);
    EXPECT_NEAR(mean[1], -0.1, 0.01);
    EXPECT_NEAR(mean[2], -0.4, 0.01);
}

TEST(SurfaceNets, CornerPositionsAndTheTurn) {
    // Both ends are grid points, so 64 points span 1.74 in 63 steps of about 0.0276.
    EXPECT_FLOAT_EQ(grid_position(0, 64), -0.87f);
    EXPECT_FLOAT_EQ(grid_position(63, 64), 0.87f);
    // A ball against the corner (0, 0, res - 1) is open there; its vertices
    // near that corner turn from (-0.87, -0.87, 0.87) towards (-0.87, 0.87, 0.87).
    const std::atomic<bool> cancel{false};
    auto mesh = extract_surface(ball({-0.87f, -0.87f, 0.87f}, 0.5f, {0, 0, 0}), 64, cancel,
                                [](std::string_view, float) {});
    ASSERT_TRUE(mesh) << mesh.error();
    for (std::size_t n = 0; n < mesh->vertices.size(); n += 3) {
        // The turned centre is (-0.87, 0.87, 0.87), so the ball's surface reaches x = -0.37 and y
        // = z = 0.37; the bounds at 0.3 leave about two and a half grid steps of slack.
        EXPECT_LT(mesh->vertices[n], -0.3f);
        EXPECT_GT(mesh->vertices[n + 1], 0.3f);
        EXPECT_GT(mesh->vertices[n + 2], 0.3f);
    }
    EXPECT_GT(signed_volume(mesh->vertices, mesh->triangles), 0.0);
}

TEST(SurfaceNets, CancelAndEmptyFields) {
    std::atomic<bool> cancel{true};
    int calls = 0;
    auto r = extract_surface(ball({0, 0, 0}, 0.3f, {0, 0, 0}, &calls), 64, cancel, [](std::string_view, float) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    // The flag was set before the run began, so the field must not have been asked even once.
    EXPECT_EQ(calls, 0);
    cancel = false;
    // With radius 0 no point rises above 25. With radius 5 even the grid's corners, about 1.51
    // from the centre, have a density near 374. Neither field has a crossing, so both end in the
    // same error.
    for (float r0 : {0.0f, 5.0f}) {  // all outside, all inside
        auto empty = extract_surface(ball({0, 0, 0}, r0, {0, 0, 0}), 64, cancel, [](std::string_view, float) {});
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error(), "no object was found in that picture");
    }
    // The field's own error must come out of the run unchanged.
    FieldFunction broken = [](std::span<const float>) -> Result<FieldValues> { return fail("missing weight x"); };
    auto e = extract_surface(broken, 64, cancel, [](std::string_view, float) {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "missing weight x");
}

// Fields that are not numbers everywhere: densities that overflow to +inf
// inside the ball, NaN densities beside it and NaN or infinite colours. The
// mesh keeps every coordinate within the grid and every colour a byte.
TEST(SurfaceNets, OverflowingAndNanFieldsStayInsideTheGrid) {
    const std::atomic<bool> cancel{false};
    const FieldFunction base = ball({0.1f, 0.0f, -0.2f}, 0.35f, {0, 0, 0});
    struct Case {
        const char* what;
        std::function<void(FieldValues&)> spoil;
    };
    const std::vector<Case> cases = {
        {"inside overflowing to +inf",
         [](FieldValues& v) {
             // Plain interpolation (25 - a) / (b - a) with a = +inf is -inf / -inf, which is NaN,
             // so these cells would lose their vertex position without special handling.
             for (float& d : v.density)
                 if (d > k_surface_level) d = std::numeric_limits<float>::infinity();
         }},
        {"NaN densities outside",
         [](FieldValues& v) {
             for (float& d : v.density)
                 if (d <= k_surface_level) d = std::numeric_limits<float>::quiet_NaN();
         }},
        {"NaN and infinite colours",
         [](FieldValues& v) {
             // Spoils by channel: red becomes NaN, green +inf and blue -inf, matching the three
             // colour checks at the end of the loop.
             for (std::size_t n = 0; n < v.colour.size(); ++n)
                 v.colour[n] = n % 3 == 0   ? std::numeric_limits<float>::quiet_NaN()
                               : n % 3 == 1 ? std::numeric_limits<float>::infinity()
                                            : -std::numeric_limits<float>::infinity();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Refers to base and c by reference, so it is only usable within this pass of the loop.
        const FieldFunction field = [&](std::span<const float> points) -> Result<FieldValues> {
            auto v = base(points);
            if (v) c.spoil(*v);
            return v;
        };
        auto mesh = extract_surface(field, 64, cancel, [](std::string_view, float) {});
        ASSERT_TRUE(mesh) << mesh.error();
        ASSERT_FALSE(mesh->triangles.empty());
        for (float x : mesh->vertices) {
            ASSERT_FALSE(std::isnan(x));
            ASSERT_LE(std::fabs(x), 0.87f);
        }
        EXPECT_GT(signed_volume(mesh->vertices, mesh->triangles), 0.0);
        // The other NaN case starts with "NaN densities" and keeps its finite colours, so it does
        // not match here.
        if (std::string_view(c.what).starts_with("NaN and")) {
            EXPECT_EQ(mesh->colours[0], 0);    // NaN
            EXPECT_EQ(mesh->colours[1], 255);  // +inf
            EXPECT_EQ(mesh->colours[2], 0);    // -inf
        }
    }
}

}  // namespace
}  // namespace quill::local_mesh

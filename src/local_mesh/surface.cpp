/*
 * Turns a field function into a coloured triangle mesh. The field is sampled in chunks over a
 * cubic grid, one vertex is put in each cell that the surface passes through, and four
 * neighbouring vertices are joined wherever a grid edge crosses the surface. The vertices then
 * move from grid units to field coordinates, the winding is settled, and the field is asked again
 * for a colour at each vertex. The axes are turned last, because the field must be queried in its
 * own coordinates.
 */
#include "local_mesh/surface.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "local_mesh/prepare_picture.hpp"

namespace quill::local_mesh {
namespace {

// Corner numbers carry their offsets as bits: bit 0 is the step in i, bit 1 in j, bit 2 in k. Each
// pair differs in one bit, so corners 4 and 6 form an edge along j at i = 0, k = 1.
constexpr int k_edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// Polled between chunks, so a cancel takes effect only once the field call in progress has
// returned.
Status check_cancel(const std::atomic<bool>& cancel) {
    if (cancel.load()) return fail("cancelled");
    return {};
}

// The comparison is strict: a density equal to the level is outside, and so is NaN.
bool inside(float density) { return density > k_surface_level; }

// Densities the surface can interpolate between: a network that overflows
// gives +inf or NaN, and (25 - inf) / (inf - inf) would put a NaN vertex
// into the mesh. Bounded values keep every crossing between its corners;
// NaN counts as empty space.
constexpr float k_density_bound = 1e30f;
float bounded_density(float density) {
    // NaN needs its own test because std::clamp would pass it through.
    if (std::isnan(density)) return -k_density_bound;
    return std::clamp(density, -k_density_bound, k_density_bound);
}

// round(c x 255) clamped to a byte; NaN is 0 (casting it would be undefined).
std::uint8_t colour_byte(float c) {
    const float v = std::round(c * 255.0f);
    if (!(v > 0.0f)) return 0;
    return static_cast<std::uint8_t>(std::min(v, 255.0f));
}

}  // namespace

// Maps 0..res - 1 onto -0.87..0.87, so with res 3 index 1 lands on 0. Needs res of at least 2,
// since the divisor is res - 1.
float grid_position(std::uint32_t index, std::uint32_t res) {
    return static_cast<float>(index) * 1.74f / static_cast<float>(res - 1) - 0.87f;
}

Result<std::vector<float>> sample_density_grid(const FieldFunction& field, std::uint32_t res,
                                               const std::atomic<bool>& cancel, const ProgressFunction& progress) {
    // Widening the first factor makes the whole product std::size_t arithmetic instead of 32-bit.
    const std::size_t total = std::size_t{res} * res * res;
    std::vector<float> density;
    density.reserve(total);
    std::vector<float> position(res);
    for (std::uint32_t i = 0; i < res; ++i) position[i] = grid_position(i, res);
    std::vector<float> points;
    for (std::size_t start = 0; start < total;) {
        if (auto c = check_cancel(cancel); !c) return fail(std::move(c.error()));
        progress("field", static_cast<float>(start) * 0.4f / static_cast<float>(total) + 0.5f);
        const std::size_t count = std::min(total - start, k_field_chunk);
        points.resize(count * 3);
        // Grid order, k fastest: point l is (l / res^2, l / res % res, l % res).
        std::size_t i = start / (std::size_t{res} * res), j = start / res % res, k = start % res;
        for (std::size_t n = 0; n < count; ++n) {
            points[n * 3 + 0] = position[i];
            points[n * 3 + 1] = position[j];
            points[n * 3 + 2] = position[k];
            // Carries like an odometer, which saves two divisions per point: with res 4, point 27
            // is (1, 2, 3) and the next is (1, 3, 0).
            if (++k == res) {
                k = 0;
                if (++j == res) {
                    j = 0;
                    ++i;
                }
            }
        }
        auto values = field(points);
        if (!values) return fail(std::move(values.error()));
        // surface_nets indexes the grid without bounds checks, so every chunk must deliver exactly
        // one density per point.
        if (values->density.size() != count) return fail("the field gave " + std::to_string(values->density.size()) +
                                                         " densities for " + std::to_string(count) + " points");
        density.insert(density.end(), values->density.begin(), values->density.end());
        start += count;
    }
    return density;
}

// Needs res^3 densities, k fastest. The first pass makes vertices in grid units and records their
// indices per cell; the second joins them into triangles.
Surface surface_nets(std::span<const float> density, std::uint32_t res) {
    Surface s;
    const std::size_t r = res, c = res - 1;
    auto d = [&](std::size_t i, std::size_t j, std::size_t k) { return density[k + r * (j + r * i)]; };
    std::vector<std::uint32_t> cells(c * c * c, k_no_vertex);
    auto cell = [&](std::size_t i, std::size_t j, std::size_t k) -> std::uint32_t& { return cells[k + c * (j + c * i)]; };

    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = 0; j < c; ++j)
            for (std::size_t k = 0; k < c; ++k) {
                float corner[8];
                int count = 0;
                for (int n = 0; n < 8; ++n) {
                    corner[n] = bounded_density(d(i + (n & 1), j + ((n >> 1) & 1), k + (n >> 2)));
                    count += inside(corner[n]) ? 1 : 0;
                }
                // With all corners on one side no edge crosses the surface. Any other cell has at
                // least one crossing, so the average below never divides by zero.
                if (count == 0 || count == 8) continue;
                float sum[3] = {0.0f, 0.0f, 0.0f};
                int crossings = 0;
                for (const auto& e : k_edges) {
                    const float da = corner[e[0]], db = corner[e[1]];
                    if (inside(da) == inside(db)) continue;
                    // The ends lie on different sides, so db - da is not zero. At a level of 25,
                    // densities 10 and 40 give t = 15 / 30 = 0.5, halfway along the edge.
                    const float t = (k_surface_level - da) / (db - da);
                    for (int axis = 0; axis < 3; ++axis) {
                        const auto pa = static_cast<float>((e[0] >> axis) & 1);
                        const auto pb = static_cast<float>((e[1] >> axis) & 1);
                        sum[axis] += pa + t * (pb - pa);
                    }
                    ++crossings;
                }
                const auto n = static_cast<float>(crossings);
                cell(i, j, k) = static_cast<std::uint32_t>(s.vertices.size() / 3);
                s.vertices.push_back(static_cast<float>(i) + sum[0] / n);
                s.vertices.push_back(static_cast<float>(j) + sum[1] / n);
                s.vertices.push_back(static_cast<float>(k) + sum[2] / n);
            }

    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < r; ++j)
            for (std::size_t k = 0; k < r; ++k) {
                const std::size_t p[3] = {i, j, k};
                // Unbounded densities serve here: bounding leaves the side unchanged, so both
                // passes agree on which edges cross.
                const bool p_in = inside(d(i, j, k));
                for (int a = 0; a < 3; ++a) {
                    std::size_t q[3] = {i, j, k};
                    if (++q[a] >= r) continue;
                    if (p_in == inside(d(q[0], q[1], q[2]))) continue;
                    const int u = (a + 1) % 3, v = (a + 2) % 3;
                    // An edge on the grid's outer faces lacks some of its four surrounding cells,
                    // so it gets no quad and the surface stays open there. The test also keeps the
                    // subtractions in `at` from wrapping below zero.
                    if (p[u] < 1 || p[u] > r - 2 || p[v] < 1 || p[v] > r - 2) continue;
                    auto at = [&](int du, int dv) {
                        std::size_t x[3] = {i, j, k};
                        x[u] -= static_cast<std::size_t>(du);
                        x[v] -= static_cast<std::size_t>(dv);
                        return cell(x[0], x[1], x[2]);
                    };
                    const std::uint32_t c00 = at(0, 0), c10 = at(1, 0), c01 = at(0, 1), c11 = at(1, 1);
                    if (c00 == k_no_vertex || c10 == k_no_vertex || c01 == k_no_vertex || c11 == k_no_vertex)
                        continue;
                    // Both triangles share the diagonal c11 to c00. The order depends on which end
                    // is inside, so that the normals point from inside to outside for either
                    // direction of crossing.
                    if (p_in)
                        s.triangles.insert(s.triangles.end(), {c11, c01, c00, c11, c00, c10});
                    else
                        s.triangles.insert(s.triangles.end(), {c11, c00, c01, c11, c10, c00});
                }
            }
    return s;
}

// Sums the signed tetrahedra between the origin and each triangle; counterclockwise winding seen
// from outside counts as positive. The corners (1,0,0), (0,1,0), (0,0,1) give a cross product of
// (1,1,1) and a term of 1/6.
double signed_volume(std::span<const float> v, std::span<const std::uint32_t> t) {
    double sum = 0.0;
    for (std::size_t n = 0; n + 2 < t.size(); n += 3) {
        const float* a = &v[std::size_t{t[n]} * 3];
        const float* b = &v[std::size_t{t[n + 1]} * 3];
        const float* c = &v[std::size_t{t[n + 2]} * 3];
        const float ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const float cross[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2],
                                ab[0] * ac[1] - ab[1] * ac[0]};
        const float term = (a[0] * cross[0] + a[1] * cross[1] + a[2] * cross[2]) / 6.0f;
        sum += static_cast<double>(term);
    }
    return sum;
}

Result<MeshData> extract_surface(const FieldFunction& field, std::uint32_t res, const std::atomic<bool>& cancel,
                                 const ProgressFunction& progress) {
    auto density = sample_density_grid(field, res, cancel, progress);
    if (!density) return fail(std::move(density.error()));
    if (auto c = check_cancel(cancel); !c) return fail(std::move(c.error()));
    progress("mesh", 0.9f);
    Surface s = surface_nets(*density, res);
    // The grid is no longer needed and can be large: at res 256 it takes 64 MiB, which would
    // otherwise stay held during the colour queries.
    density->clear();
    density->shrink_to_fit();
    if (s.triangles.empty()) return fail(std::string(k_no_object));

    MeshData mesh;
    mesh.vertices = std::move(s.vertices);
    mesh.triangles = std::move(s.triangles);
    // The same mapping as grid_position, applied to fractional positions: with res 4, 1.5 becomes
    // 0.
    for (float& x : mesh.vertices) x = x * 1.74f / static_cast<float>(res - 1) - 0.87f;
    // A negative volume means the triangles face inward as a whole; swapping two corners of each
    // one reverses them all.
    if (static_cast<float>(signed_volume(mesh.vertices, mesh.triangles)) < 0.0f)
        for (std::size_t n = 0; n + 2 < mesh.triangles.size(); n += 3)
            std::swap(mesh.triangles[n + 1], mesh.triangles[n + 2]);

    const std::size_t vertices = mesh.vertices.size() / 3;
    mesh.colours.reserve(vertices * 3);
    for (std::size_t start = 0, chunk = 0; start < vertices; start += k_field_chunk, ++chunk) {
        if (auto c = check_cancel(cancel); !c) return fail(std::move(c.error()));
        progress("colour", 0.95f + 0.05f * static_cast<float>(chunk * k_field_chunk) /
                                       static_cast<float>(std::max<std::size_t>(vertices, 1)));
        const std::size_t count = std::min(vertices - start, k_field_chunk);
        auto values = field(std::span<const float>(mesh.vertices).subspan(start * 3, count * 3));
        if (!values) return fail(std::move(values.error()));
        // Three values per vertex keep the colours aligned with the vertices across chunks.
        if (values->colour.size() != count * 3) return fail("the field gave colours for the wrong number of points");
        for (float c : values->colour) mesh.colours.push_back(colour_byte(c));
    }
    if (mesh.colours.size() != mesh.vertices.size()) return fail("the mesh has not one colour per vertex");

    // (x, y, z) becomes (x, z, -y), so (1, 2, 3) ends as (1, 3, -2). This is a quarter turn about
    // x and not a mirroring, so the winding settled above still holds.
    for (std::size_t n = 0; n < vertices; ++n) {
        const float y = mesh.vertices[n * 3 + 1], z = mesh.vertices[n * 3 + 2];
        mesh.vertices[n * 3 + 1] = z;
        mesh.vertices[n * 3 + 2] = -y;
    }
    return mesh;
}

}  // namespace quill::local_mesh

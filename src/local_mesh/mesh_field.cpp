// The field query: bilinear features from the three planes by row gathers
// and the fully connected decoder, in one ggml graph per batch of points.
#include <ggml.h>

#include <cmath>

#include "engine_weights.hpp"
#include "ggml_graph.hpp"
#include "local_mesh/mesh_engine.hpp"
#include "weight_lookup.hpp"

namespace quill::local_mesh {
namespace {

// The four corner rows and weights of every point on one plane.
struct Corners {
    std::vector<std::int32_t> rows[4];
    std::vector<float> weights[4];
};

Corners plane_corners(std::span<const float> u, std::span<const float> v) {
    Corners c;
    const std::size_t n = u.size();
    for (int k = 0; k < 4; ++k) {
        c.rows[k].resize(n);
        c.weights[k].resize(n);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const float px = plane_coordinate(u[i]), py = plane_coordinate(v[i]);
        if (!std::isfinite(px) || !std::isfinite(py)) {
            // A point that is no number lies on no plane: no features, and
            // no row index made from it.
            for (int k = 0; k < 4; ++k) {
                c.rows[k][i] = 0;
                c.weights[k][i] = 0.0f;
            }
            continue;
        }
        const float x0 = std::floor(px), y0 = std::floor(py);
        const float fx = px - x0, fy = py - y0;
        for (int k = 0; k < 4; ++k) {
            const int dx = k & 1, dy = k >> 1;
            const float xc = x0 + static_cast<float>(dx), yc = y0 + static_cast<float>(dy);
            const bool inside = xc >= 0.0f && xc <= 63.0f && yc >= 0.0f && yc <= 63.0f;
            const float w = (dx ? fx : 1.0f - fx) * (dy ? fy : 1.0f - fy);
            c.weights[k][i] = inside ? w : 0.0f;
            const auto cx = static_cast<std::int32_t>(std::clamp(xc, 0.0f, 63.0f));
            const auto cy = static_cast<std::int32_t>(std::clamp(yc, 0.0f, 63.0f));
            c.rows[k][i] = cy * 64 + cx;
        }
    }
    return c;
}

ggml_tensor* sample_nodes(GraphRun& g, ggml_tensor* table, const Corners& c) {
    ggml_context* ctx = g.ctx();
    const auto n = static_cast<std::int64_t>(c.rows[0].size());
    ggml_tensor* sum = nullptr;
    for (int k = 0; k < 4; ++k) {
        ggml_tensor* rows = ggml_get_rows(ctx, table, g.input_i32(c.rows[k], n));  // [40, N]
        ggml_tensor* part = ggml_mul(ctx, rows, g.input(c.weights[k], 1, n));
        sum = sum ? ggml_add(ctx, sum, part) : part;
    }
    return sum;
}

}  // namespace

float plane_coordinate(float c) { return ((c + 1.0f) * 64.0f - 1.0f) / 2.0f; }

Result<std::vector<float>> sample_plane(std::span<const float> table, std::span<const float> u,
                                        std::span<const float> v) {
    if (table.size() != std::size_t{k_plane_rows} * k_plane_features) return fail("a plane table is not 4096 x 40");
    if (u.size() != v.size() || u.empty()) return fail("the plane coordinates differ in count");
    const Corners c = plane_corners(u, v);
    GraphRun g;
    ggml_tensor* out = sample_nodes(g, g.input(table, k_plane_features, k_plane_rows), c);
    if (auto s = g.compute(out); !s) return fail(std::move(s.error()));
    return GraphRun::read(out);
}

Result<FieldValues> query_field(const MeshEngine& e, const PlaneTables& planes, std::span<const float> points) {
    const std::size_t n = points.size() / 3;
    if (n == 0 || points.size() != n * 3) return fail("the field needs N x 3 points");
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> layers;
    for (int l = 0; l <= 18; l += 2) {
        const std::string name = "decoder.layers." + std::to_string(l);
        auto w = named_weight(e, name + ".weight", {l == 18 ? 4 : -1, l == 0 ? 120 : -1});
        if (!w) return fail(std::move(w.error()));
        auto b = named_weight(e, name + ".bias", {(*w)->ne[1]});
        if (!b) return fail(std::move(b.error()));
        if (!layers.empty() && layers.back().first->ne[1] != (*w)->ne[0])
            return fail("weight " + name + ".weight takes " + std::to_string((*w)->ne[0]) + " inputs, the layer before gives " +
                        std::to_string(layers.back().first->ne[1]));
        layers.emplace_back(*w, *b);
    }

    std::vector<float> x(n), y(n), z(n);
    const float scale = 1.0f / 0.87f;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = points[i * 3] * scale;
        y[i] = points[i * 3 + 1] * scale;
        z[i] = points[i * 3 + 2] * scale;
    }
    const Corners c0 = plane_corners(x, y), c1 = plane_corners(x, z), c2 = plane_corners(y, z);

    GraphRun g(e.weights->workspace);
    ggml_context* ctx = g.ctx();
    ggml_tensor* f0 = sample_nodes(g, g.input(planes[0], k_plane_features, k_plane_rows), c0);
    ggml_tensor* f1 = sample_nodes(g, g.input(planes[1], k_plane_features, k_plane_rows), c1);
    ggml_tensor* f2 = sample_nodes(g, g.input(planes[2], k_plane_features, k_plane_rows), c2);
    ggml_tensor* h = ggml_concat(ctx, ggml_concat(ctx, f0, f1, 0), f2, 0);  // [120, N]
    for (std::size_t l = 0; l < layers.size(); ++l) {
        h = ggml_add(ctx, ggml_mul_mat(ctx, layers[l].first, h), layers[l].second);
        if (l + 1 < layers.size()) h = ggml_silu(ctx, h);
    }
    if (auto s = g.compute(h); !s) return fail(std::move(s.error()));
    const std::vector<float> out = GraphRun::read(h);  // [4, N]
    FieldValues v;
    v.density.resize(n);
    v.colour.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        v.density[i] = std::exp(out[i * 4] - 1.0f);
        for (std::size_t k = 0; k < 3; ++k) v.colour[i * 3 + k] = 1.0f / (1.0f + std::exp(-out[i * 4 + 1 + k]));
    }
    return v;
}

}  // namespace quill::local_mesh

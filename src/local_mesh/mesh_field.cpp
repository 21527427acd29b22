// The field query: bilinear features from the three planes and the fully
// connected decoder, by a fused kernel (field_kernel_run.cpp) or by one
// ggml graph per batch of points of row gathers and matrix products.
#include <ggml.h>

#include <cmath>
#include <string>

#include "engine_weights.hpp"
#include "field_decoder.hpp"
#include "field_kernel_run.hpp"
#include "ggml_graph.hpp"
#include "local_mesh/mesh_engine.hpp"
#include "plane_corners.hpp"
#include "weight_lookup.hpp"

namespace quill::local_mesh {
namespace {

// The four corner rows and weights of every point on one plane.
struct Corners {
    std::vector<std::int32_t> rows[4];
    std::vector<float> weights[4];
};

// One list per corner rather than per point, so that each corner becomes one row gather in
// sample_nodes. The count comes from u alone, so v must be at least as long.
Corners plane_corners(std::span<const float> u, std::span<const float> v) {
    Corners c;
    const std::size_t n = u.size();
    for (int k = 0; k < 4; ++k) {
        c.rows[k].resize(n);
        c.weights[k].resize(n);
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t rows[4];
        float weights[4];
        plane_corner_weights(u[i], v[i], rows, weights);
        for (int k = 0; k < 4; ++k) {
            c.rows[k][i] = rows[k];
            c.weights[k][i] = weights[k];
        }
    }
    return c;
}

// Adds nodes to the graph and returns the last; no number exists until the caller runs compute on
// it. Each corner's rows are gathered from the table and scaled by a 1 x N weight, which ggml_mul
// repeats over the 40 features of its point. Corners outside the plane have weight 0 and add
// nothing, though their clamped row is still gathered.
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

Result<FieldValues> decode_by_graph(const DecoderLayers& layers, const PlaneTables& planes,
                                    std::span<const float> points, ComputeWorkspace& workspace) {
    const std::size_t n = points.size() / 3;
    std::vector<float> x(n), y(n), z(n);
    // Brings the field's cube of half side 0.87 to -1..1. A point at x = 0.87 becomes 1 and lands
    // at position 63.5 of the plane, so half its weight falls on column 63 and the other half,
    // outside, is dropped.
    const float scale = 1.0f / 0.87f;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = points[i * 3] * scale;
        y[i] = points[i * 3 + 1] * scale;
        z[i] = points[i * 3 + 2] * scale;
    }
    // The planes are read as xy, xz and yz. This order must match the order of the tables in
    // planes and of the concatenation below, or the decoder gets features of the wrong axes.
    const Corners c0 = plane_corners(x, y), c1 = plane_corners(x, z), c2 = plane_corners(y, z);

    GraphRun g(workspace);
    ggml_context* ctx = g.ctx();
    ggml_tensor* f0 = sample_nodes(g, g.input(planes[0], k_plane_features, k_plane_rows), c0);
    ggml_tensor* f1 = sample_nodes(g, g.input(planes[1], k_plane_features, k_plane_rows), c1);
    ggml_tensor* f2 = sample_nodes(g, g.input(planes[2], k_plane_features, k_plane_rows), c2);
    ggml_tensor* h = ggml_concat(ctx, ggml_concat(ctx, f0, f1, 0), f2, 0);  // [120, N]
    for (std::size_t l = 0; l < layers.size(); ++l) {
        h = ggml_add(ctx, ggml_mul_mat(ctx, layers[l].first, h), layers[l].second);
        // The last layer stays linear: its outputs get their own activations after the graph has
        // run.
        if (l + 1 < layers.size()) h = ggml_silu(ctx, h);
    }
    if (auto s = g.compute(h); !s) return fail(std::move(s.error()));
    const std::vector<float> out = GraphRun::read(h);  // [4, N]
    FieldValues v;
    v.density.resize(n);
    v.colour.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        // Each point has four outputs, density first and then three colours. The density is
        // positive, with a raw value of 1 giving exp(0) = 1; the colours go through a sigmoid, so
        // a raw 0 gives 0.5.
        v.density[i] = std::exp(out[i * 4] - 1.0f);
        for (std::size_t k = 0; k < 3; ++k) v.colour[i * 3 + k] = 1.0f / (1.0f + std::exp(-out[i * 4 + 1 + k]));
    }
    return v;
}

Status check_points(std::span<const float> points) {
    // An empty list is refused too, so the decoders behind this check have at least one point.
    if (points.empty() || points.size() % 3 != 0) return fail("the field needs N x 3 points");
    return {};
}

Status check_planes(const PlaneTables& planes) {
    for (const auto& p : planes)
        if (p.size() != std::size_t{k_plane_rows} * k_plane_features) return fail("a plane table is not 4096 x 40");
    return {};
}

const char* path_name(FieldPath path) {
    switch (path) {
        case FieldPath::avx2: return "AVX2";
        case FieldPath::avx512: return "AVX-512";
        default: return "fused";
    }
}

}  // namespace

// Maps -1 to -0.5, 0 to 31.5 and 1 to 63.5: whole numbers are cell centres, and the ends of the
// range lie half a cell beyond the outer ones.
float plane_coordinate(float c) { return plane_position(c); }

// Gives 40 features per point, one point after another. The coordinates are taken as already
// scaled to -1..1; the division by 0.87 belongs to decode_by_graph.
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

// Collects the ten layers numbered 0, 2, ... 18 as pairs of weight and bias. Just the ends have
// fixed widths, 120 inputs and 4 outputs; the widths between are free as long as neighbours agree.
// The pairs are pointers to tensors, so the engine must outlive them.
Result<DecoderLayers> decoder_layers(const MeshEngine& e) {
    DecoderLayers layers;
    for (int l = 0; l <= 18; l += 2) {
        const std::string name = "decoder.layers." + std::to_string(l);
        auto w = named_weight(e, name + ".weight", {l == 18 ? 4 : -1, l == 0 ? 120 : -1});
        if (!w) return fail(std::move(w.error()));
        auto b = named_weight(e, name + ".bias", {(*w)->ne[1]});
        if (!b) return fail(std::move(b.error()));
        // In ggml's order ne[0] counts a weight's inputs and ne[1] its outputs. A mismatch is
        // reported here by name, before a matrix product meets it.
        if (!layers.empty() && layers.back().first->ne[1] != (*w)->ne[0])
            return fail("weight " + name + ".weight takes " + std::to_string((*w)->ne[0]) + " inputs, the layer before gives " +
                        std::to_string(layers.back().first->ne[1]));
        layers.emplace_back(*w, *b);
    }
    return layers;
}

// The fastest path counts as available everywhere because it can fall back to the graph. For a
// named kernel this tells of the processor alone: decode_field can still refuse a decoder that is
// too wide.
bool field_path_available(FieldPath path) {
    return path == FieldPath::fastest || path == FieldPath::graph || fused_kernel(path) != nullptr;
}

// The fastest path takes the graph when there is no kernel or the decoder does not fit it. A
// kernel asked for by name gets no such fallback and fails with the reason, so a caller is not
// given another path's results unawares.
Result<FieldValues> decode_field(const DecoderLayers& layers, const PlaneTables& planes,
                                 std::span<const float> points, FieldPath path, ComputeWorkspace& workspace) {
    if (auto s = check_points(points); !s) return fail(std::move(s.error()));
    if (auto s = check_planes(planes); !s) return fail(std::move(s.error()));
    if (path == FieldPath::graph) return decode_by_graph(layers, planes, points, workspace);
    const field_kernel::Kernel kernel = fused_kernel(path);
    const bool fits = fits_fused_kernel(layers);
    if (path == FieldPath::fastest && (!kernel || !fits)) return decode_by_graph(layers, planes, points, workspace);
    if (!kernel) return fail(std::string("this processor cannot run the ") + path_name(path) + " field kernel");
    if (!fits) return fail("the decoder is too wide for the fused field kernel");
    return decode_by_kernel(layers, planes, points, kernel, workspace);
}

// Looks up and checks the layers afresh on every call, and works in the engine's one workspace,
// which all queries of that engine share.
Result<FieldValues> query_field(const MeshEngine& e, const PlaneTables& planes, std::span<const float> points,
                                FieldPath path) {
    if (auto s = check_points(points); !s) return fail(std::move(s.error()));
    auto layers = decoder_layers(e);
    if (!layers) return fail(std::move(layers.error()));
    return decode_field(*layers, planes, points, path, e.weights->workspace);
}

}  // namespace quill::local_mesh

// The fused field kernel's body, written once in GCC vector types and
// compiled by each kernel source for its instruction set. The including
// source defines, before including this:
//   QUILL_VECTOR_LANES   floats in one vector register (16 or 8)
//   QUILL_FIELD_POINTS   points in one register block
//   QUILL_FIELD_VECTORS  output vectors in one register block
// The block holds POINTS x VECTORS accumulators, VECTORS weight vectors and
// one broadcast input in registers.
//
// Everything here has internal linkage and uses no standard-library
// function or template, so nothing built for these instructions is shared
// with the rest of the program (see field_kernel.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "field_kernel.hpp"
#include "plane_corners.hpp"
#include "vector_math.hpp"

namespace quill::local_mesh::field_kernel {
namespace {

using namespace vector_math;

constexpr std::size_t k_block_points = QUILL_FIELD_POINTS;
constexpr std::size_t k_block_vectors = QUILL_FIELD_VECTORS;
static_assert(k_tile % k_block_points == 0 && k_pad % k_lanes == 0);

// x sigmoid(x), written over `count` floats (a multiple of k_lanes).
void silu_rows(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; i += k_lanes) {
        const Vec v = load(x + i);
        store(x + i, v / (splat(1.0f) + exp_vec(-v)));
    }
}

// The 40 bilinear features of each plane for every point of the tile;
// points past `count` get zero features.
void tile_features(const Plan& plan, const float* points, std::size_t count, float* features) {
    const float scale = 1.0f / 0.87f;
    for (std::size_t i = 0; i < k_tile; ++i) {
        float* out = features + i * k_features;
        if (i >= count) {
            for (std::size_t f = 0; f < k_features; f += 8) *reinterpret_cast<Vec8Mem*>(out + f) = Vec8{};
            continue;
        }
        const float x = points[i * 3] * scale, y = points[i * 3 + 1] * scale, z = points[i * 3 + 2] * scale;
        const float uv[3][2] = {{x, y}, {x, z}, {y, z}};
        for (std::size_t plane = 0; plane < 3; ++plane) {
            std::int32_t rows[4];
            float weights[4];
            plane_corner_weights(uv[plane][0], uv[plane][1], rows, weights);
            Vec8 sum[5] = {};
            for (int k = 0; k < 4; ++k) {
                const float* row = plan.planes[plane] + static_cast<std::size_t>(rows[k]) * 40;
                const Vec8 w = Vec8{} + weights[k];
#pragma GCC unroll 5
                for (int c = 0; c < 5; ++c) sum[c] += w * *reinterpret_cast<const Vec8Mem*>(row + c * 8);
            }
#pragma GCC unroll 5
            for (int c = 0; c < 5; ++c) *reinterpret_cast<Vec8Mem*>(out + plane * 40 + c * 8) = sum[c];
        }
    }
}

// out[p][j] = bias[j] + sum over k of in[p][k] w[k][j], for POINTS rows p
// and J vectors of outputs j.
template <std::size_t J>
[[gnu::always_inline]] inline void block(const float* in, std::size_t ld_in, std::size_t inputs, const float* w,
                                         std::size_t ld_w, const float* bias, float* out, std::size_t ld_out) {
    Vec acc[k_block_points][J];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < J; ++j) {
        const Vec b = load(bias + j * k_lanes);
#pragma GCC unroll 8
        for (std::size_t p = 0; p < k_block_points; ++p) acc[p][j] = b;
    }
    for (std::size_t k = 0; k < inputs; ++k) {
        Vec wk[J];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < J; ++j) wk[j] = load(w + k * ld_w + j * k_lanes);
#pragma GCC unroll 8
        for (std::size_t p = 0; p < k_block_points; ++p) {
            const Vec x = splat(in[p * ld_in + k]);
#pragma GCC unroll 8
            for (std::size_t j = 0; j < J; ++j) acc[p][j] += x * wk[j];
        }
    }
#pragma GCC unroll 8
    for (std::size_t p = 0; p < k_block_points; ++p)
#pragma GCC unroll 8
        for (std::size_t j = 0; j < J; ++j) store(out + p * ld_out + j * k_lanes, acc[p][j]);
}

// One layer over the tile: `in` is k_tile rows of ld_in floats (the first
// layer.inputs used), `out` k_tile rows of layer.stride.
void tile_layer(const Layer& layer, const float* in, std::size_t ld_in, float* out) {
    const std::size_t vectors = layer.stride / k_lanes;
    for (std::size_t p = 0; p < k_tile; p += k_block_points) {
        const float* rows = in + p * ld_in;
        float* into = out + p * layer.stride;
        std::size_t j = 0;
        for (; j + k_block_vectors <= vectors; j += k_block_vectors)
            block<k_block_vectors>(rows, ld_in, layer.inputs, layer.weights + j * k_lanes, layer.stride,
                                   layer.bias + j * k_lanes, into + j * k_lanes, layer.stride);
        const float* w = layer.weights + j * k_lanes;
        const float* b = layer.bias + j * k_lanes;
        switch (vectors - j) {
            case 0: break;
            case 1: block<1>(rows, ld_in, layer.inputs, w, layer.stride, b, into + j * k_lanes, layer.stride); break;
            case 2: block<2>(rows, ld_in, layer.inputs, w, layer.stride, b, into + j * k_lanes, layer.stride); break;
            default: block<3>(rows, ld_in, layer.inputs, w, layer.stride, b, into + j * k_lanes, layer.stride); break;
        }
    }
}
static_assert(k_block_vectors <= 4, "tile_layer's remainder covers at most three vectors");

void run_points(const Plan& plan, const float* points, std::size_t count, float* density, float* colour,
                float* scratch) {
    float* base = scratch;
    while (reinterpret_cast<std::uintptr_t>(base) % 64 != 0) ++base;
    float* features = base;
    float* buffers[2] = {features + k_tile * k_features, features + k_tile * k_features + k_tile * plan.widest};
    for (std::size_t start = 0; start < count; start += k_tile) {
        const std::size_t n = count - start < k_tile ? count - start : k_tile;
        tile_features(plan, points + start * 3, n, features);
        const float* in = features;
        std::size_t ld = k_features;
        for (std::size_t l = 0; l < k_layers; ++l) {
            const Layer& layer = plan.layers[l];
            float* out = buffers[l % 2];
            tile_layer(layer, in, ld, out);
            if (l + 1 < k_layers) silu_rows(out, k_tile * layer.stride);
            in = out;
            ld = layer.stride;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const float* o = in + i * ld;
            density[start + i] = __builtin_expf(o[0] - 1.0f);
            for (std::size_t c = 0; c < 3; ++c) colour[(start + i) * 3 + c] = 1.0f / (1.0f + __builtin_expf(-o[1 + c]));
        }
    }
}

}  // namespace
}  // namespace quill::local_mesh::field_kernel

// Where a point falls on a 64 x 64 plane: its four corner rows and their
// bilinear weights, zero for a corner outside the plane and for every
// corner of a point that is no number. Shared by the ggml graph and the
// fused kernels; static so that each source gets its own copy, built for
// its own instruction set.
#pragma once

#include <cstdint>

namespace quill::local_mesh {

// ((c + 1) x 64 - 1) / 2
static inline float plane_position(float c) { return ((c + 1.0f) * 64.0f - 1.0f) / 2.0f; }

static inline void plane_corner_weights(float u, float v, std::int32_t rows[4], float weights[4]) {
    const float px = plane_position(u), py = plane_position(v);
    if (!__builtin_isfinite(px) || !__builtin_isfinite(py)) {
        // A point that is no number lies on no plane: no features, and no
        // row index made from it.
        for (int k = 0; k < 4; ++k) {
            rows[k] = 0;
            weights[k] = 0.0f;
        }
        return;
    }
    const float x0 = __builtin_floorf(px), y0 = __builtin_floorf(py);
    const float fx = px - x0, fy = py - y0;
    for (int k = 0; k < 4; ++k) {
        const int dx = k & 1, dy = k >> 1;
        const float xc = x0 + static_cast<float>(dx), yc = y0 + static_cast<float>(dy);
        const bool inside = xc >= 0.0f && xc <= 63.0f && yc >= 0.0f && yc <= 63.0f;
        const float w = (dx ? fx : 1.0f - fx) * (dy ? fy : 1.0f - fy);
        weights[k] = inside ? w : 0.0f;
        const float cx = xc < 0.0f ? 0.0f : xc > 63.0f ? 63.0f : xc;
        const float cy = yc < 0.0f ? 0.0f : yc > 63.0f ? 63.0f : yc;
        rows[k] = static_cast<std::int32_t>(cy) * 64 + static_cast<std::int32_t>(cx);
    }
}

}  // namespace quill::local_mesh

// Group norm with its per-channel scale and shift, and optionally SiLU,
// in one pass over the picture instead of four: the picture is
// [W, H, C, N] (W fastest), so each group of C / groups channels of one
// batch item is one contiguous run. Each call does the share `ith` of
// `nth` of the groups, so ggml's threads can run it as one operation.
//
// Thread-safe: pure functions over the caller's buffers.
#pragma once

#include <cstdint>

namespace quill::local_image::kernels {

struct GroupNormGeometry {
    std::int64_t places = 0;  // W * H
    std::int64_t channels = 0, batch = 1;
    int groups = 1;           // divides channels
    float eps = 1e-5f;
    bool silu = false;        // y * sigmoid(y) after the shift
};

// True when this processor runs the kernel (AVX-512F).
bool group_norm_available();

// y = (x - mean) / sqrt(var + eps) * scale[c] + shift[c] per group, with the
// mean and the (biased) variance of the group's values summed in 64-bit
// floats; then SiLU when asked. `x` and `y` hold places x channels x batch
// floats and may not overlap.
void group_norm(const GroupNormGeometry& g, const float* x, const float* scale, const float* shift, float* y, int ith,
                int nth);

}  // namespace quill::local_image::kernels

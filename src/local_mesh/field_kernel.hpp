// The fused field kernel: for a tile of points at a time, the bilinear
// features from the three planes and the whole decoder, each layer's
// activations kept in the thread's cache-sized scratch instead of written
// out as [width, N] tensors between ggml operations.
//
// This header is plain data and declarations only: the kernels' sources are
// compiled for their instruction sets (-mavx512f, -mavx2 -mfma), and an
// inline function or template shared with them could be emitted from there
// and run on a processor without those instructions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::local_mesh::field_kernel {

inline constexpr std::size_t k_layers = 10;
inline constexpr std::size_t k_features = 120;  // 40 from each plane
// Points computed together: a multiple of every kernel's register block.
inline constexpr std::size_t k_tile = 48;
// Output widths are padded to this, the widest vector, with zero weights
// and biases; the padding stays zero through the SiLU and adds nothing.
inline constexpr std::uint32_t k_pad = 16;
// Wider layers (no published decoder has them) take the ggml graph, so the
// scratch stays small.
inline constexpr std::uint32_t k_max_width = 1024;

struct Layer {
    const float* weights = nullptr;  // inputs x stride: each input's output weights, zero past the outputs
    const float* bias = nullptr;     // stride values, zero past the outputs
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    std::uint32_t stride = 0;  // outputs rounded up to k_pad
};

// Borrowed pointers: everything must outlive the kernel's calls.
struct Plan {
    Layer layers[k_layers];
    const float* planes[3] = {nullptr, nullptr, nullptr};  // 4096 x 40 each, row y x 64 + x
    std::uint32_t widest = 0;                             // the largest stride
};

// The floats of scratch one calling thread needs for `plan`: the features
// and two activation buffers of a tile, and room to align them to 64 bytes.
std::size_t scratch_floats(const Plan& plan);

// Density (exp(o0 - 1)) and colour (sigmoid of o1..o3) at `count` points
// given as x, y, z; `scratch` holds scratch_floats(plan) floats.
// Thread-safe for distinct scratch and outputs.
using Kernel = void (*)(const Plan& plan, const float* points, std::size_t count, float* density, float* colour,
                        float* scratch);

void run_avx512(const Plan& plan, const float* points, std::size_t count, float* density, float* colour,
                float* scratch);
void run_avx2(const Plan& plan, const float* points, std::size_t count, float* density, float* colour,
              float* scratch);

// x sigmoid(x) in place over `count` floats (a multiple of 16), as the
// kernels compute it between layers (for the tests).
void silu_avx512(float* x, std::size_t count);
void silu_avx2(float* x, std::size_t count);

}  // namespace quill::local_mesh::field_kernel

// A 1-D convolution over activations laid out channel-innermost ([C, L])
// as one matrix product, without the window columns in memory: each
// thread packs the columns of its own output steps straight from x, a
// block at a time, and multiplies them with weights packed once at load
// into panels of k_panel_rows outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ggml.h"

namespace quill::local_tts::codec {

inline constexpr int k_panel_rows = 32;
// Output steps are taken this many at a time (a tile of columns).
inline constexpr int k_tile_steps = 12;

// Row-major weights [rows][depth] as the kernel reads them: panel after
// panel of k_panel_rows rows (the last one padded with zeros), each depth
// step's k_panel_rows values together.
std::vector<float> pack_panels(std::span<const float> weights, std::size_t rows, std::size_t depth);
// The number of floats pack_panels gives.
std::size_t packed_size(std::size_t rows, std::size_t depth);

// The instruction sets the tile kernel is built for.
enum class ConvKernel { portable, avx2, avx512 };
// Whether this processor runs `kernel`.
bool runs_here(ConvKernel kernel);
// The widest kernel this processor runs: the one the graph node uses.
ConvKernel best_kernel();

// One convolution in plain memory. Output column t (of out_len =
// length + 2 pad - (taps - 1) dilation) is the product of the packed
// weights (depth taps * channels, tap after tap, channel innermost) with
// rows t - pad + k dilation of x (zeros outside x), plus bias and
// residual when given.
struct ConvArrays {
    const float* x = nullptr;  // [length][channels], rows x_stride floats apart
    std::int64_t channels = 0, length = 0, x_stride = 0;
    const float* weights = nullptr;  // pack_panels of [rows][taps * channels]
    std::int64_t rows = 0;
    int taps = 1, dilation = 1, pad = 0;
    const float* bias = nullptr;      // [rows], or null
    const float* residual = nullptr;  // [out_len][rows] out_stride apart, or null
    float* out = nullptr;             // [out_len][rows], rows out_stride floats apart
    std::int64_t out_stride = 0;
};
std::int64_t output_length(const ConvArrays& a);
// The number of tiles of k_tile_steps output steps (the last may be short).
std::int64_t step_tiles(const ConvArrays& a);
// Computes the output steps of tiles [first_tile, end_tile) with `kernel`,
// which must run here. Each step's sums are taken in the same order
// whatever the range, so any split among threads gives the same bits.
void convolve_tiles(const ConvArrays& a, std::int64_t first_tile, std::int64_t end_tile, ConvKernel kernel);

// The convolution of x [C, L] as a graph node (on all the graph's
// threads, best_kernel()): [rows, out_len], `packed_weights` from
// pack_panels, `bias` [rows] and `residual` [rows, out_len] when given.
ggml_tensor* conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* packed_weights, std::int64_t rows, int taps,
                  int dilation, int pad, ggml_tensor* bias, ggml_tensor* residual = nullptr);

}  // namespace quill::local_tts::codec

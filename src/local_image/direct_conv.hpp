// A 2-D convolution of stride 1 computed straight from the picture, without
// the column matrix of im2col: the picture is [W, H, C, N] (W fastest), the
// kernel [K, K, IC, OC] in 32- or 16-bit floats, the result [OW, OH, OC, N]
// in 32-bit floats with 32-bit sums. Each call does the share `ith` of `nth`
// of the work, so ggml's threads can run it as one operation; the shares of
// one call write disjoint parts of the output.
//
// Thread-safe: pure functions over the caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::local_image::kernels {

struct ConvGeometry {
    std::int64_t width = 0, height = 0;  // of the input picture
    std::int64_t in_channels = 0, out_channels = 0, batch = 1;
    int kernel = 1;   // square: 1 or 3 (direct_conv computes nothing for others)
    int padding = 0;  // zeros around the input on every side
    // The input is first enlarged twice by its nearest values (a 3x3 kernel
    // with padding 1 only, on pictures whose doubled width strips divide):
    // each output place then meets 2x2 input places, whose weights are the
    // kernel's summed by where the enlarged places fall.
    bool upsampled = false;
    std::int64_t out_width() const { return (upsampled ? 2 * width : width) + 2 * padding - kernel + 1; }
    std::int64_t out_height() const { return (upsampled ? 2 * height : height) + 2 * padding - kernel + 1; }
};

// Output places per strip of a row the kernel computes at once; pictures
// narrower than that waste most of each strip.
inline constexpr std::int64_t k_direct_conv_strip = 64;

// Pictures narrower than a strip under a 1x1 kernel, and 8, 16 or 32 wide
// under a 3x3 one with padding 1 (neither enlarged), are read a plane at a
// time: a strip is k_direct_conv_strip places of the plane, several rows of
// it, so that no lane is wasted.
bool direct_conv_reads_planes(const ConvGeometry& g);
// Such a picture of a 3x3 kernel comes with k_zero_rows_above rows of zeros
// above each channel plane and k_zero_rows_below below it (ggml_pad_ext's
// layout), so that every tap's load of a strip stays inside the buffer and
// the rows beyond the picture read as zeros.
bool direct_conv_reads_zero_rows(const ConvGeometry& g);
inline constexpr int k_zero_rows_above = 2;
inline constexpr int k_zero_rows_below = 3;

// True when this processor runs the direct convolution (AVX-512F); callers
// use another way when it is false.
bool direct_conv_available();

// True when direct_conv computes `g`: a 1x1 kernel without padding or a
// 3x3 one with padding 1, enlarged only where the doubled width is whole
// strips.
bool direct_conv_supports(const ConvGeometry& g);

// Floats of the kernel rearranged by pack_kernel: the output channels in
// blocks of a few, each block's taps interleaved, padded with zeros to
// whole blocks.
std::size_t packed_kernel_floats(const ConvGeometry& g);

// Rearranges `kernel` ([K, K, IC, OC], 32-bit floats or, with `half`, 16-bit
// ones) into `packed` (packed_kernel_floats of them), widening to 32 bits.
void pack_kernel(const ConvGeometry& g, const void* kernel, bool half, float* packed, int ith, int nth);

// The buffers of one convolution; `in` holds width x height x in_channels
// x batch floats (height plus the zero rows where direct_conv_reads_zero_rows)
// and `out` out_width x out_height x out_channels x batch.
struct ConvOperands {
    const float* in = nullptr;
    const float* packed = nullptr;  // pack_kernel's result
    // One float per output channel, or null; with bias_stride = out_channels,
    // one row of them per batch item (such as the bias plus a time
    // embedding).
    const float* bias = nullptr;
    std::int64_t bias_stride = 0;
    const float* addend = nullptr;  // of the output's shape (a residual), or null
    float* out = nullptr;           // overlaps neither `in` nor `addend`
};

// out = conv(in, packed kernel) + bias + addend, for a geometry that
// direct_conv_supports (nothing is computed for others).
void direct_conv(const ConvGeometry& g, const ConvOperands& io, int ith, int nth);

}  // namespace quill::local_image::kernels

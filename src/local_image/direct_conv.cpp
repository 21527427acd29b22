#include "direct_conv.hpp"

#include <immintrin.h>

#include <algorithm>

#include "ggml.h"

namespace quill::local_image::kernels {
namespace {

// Output channels per block and 16-float vectors per strip of output row:
// 6 x 4 sums stay in registers beside the 4 input vectors and one kernel
// value (29 of the 32), so each input value loaded serves six channels and
// each kernel value four vectors.
constexpr int k_block = 6;
constexpr int k_vectors = 4;
constexpr std::int64_t k_strip = 16 * k_vectors;
static_assert(k_strip == k_direct_conv_strip);

std::int64_t blocks_of(const ConvGeometry& g) { return (g.out_channels + k_block - 1) / k_block; }
std::int64_t strips_of(const ConvGeometry& g) { return (g.out_width() + k_strip - 1) / k_strip; }

// Lanes of the 16 starting at x whose place lies in [0, limit).
__mmask16 lanes_within(std::int64_t x, std::int64_t limit) {
    std::uint32_t bits = 0;
    for (int l = 0; l < 16; ++l)
        if (x + l >= 0 && x + l < limit) bits |= 1u << l;
    return static_cast<__mmask16>(bits);
}

// Sums start from the bias, or from zero.
template <int R, int V>
__attribute__((target("avx512f"), always_inline)) inline void start_sums(__m512 (&acc)[R][V], const float* bias,
                                                                         int channels) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const __m512 b = _mm512_set1_ps(bias && r < channels ? bias[r] : 0.0f);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) acc[r][v] = b;
    }
}

// The sums into the output (a strip wholly inside it). The bounds are
// constant so that the sums stay in registers.
template <int R, int V>
__attribute__((target("avx512f"), always_inline)) inline void store_sums(const __m512 (&acc)[R][V], float* out,
                                                                         std::int64_t out_plane, int channels) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            if (r < channels) _mm512_storeu_ps(out + r * out_plane + 16 * v, acc[r][v]);
}

// acc[r][v] += x[v] * k[r]; one kernel value is live at a time.
template <int R, int V>
__attribute__((target("avx512f"), always_inline)) inline void multiply_add(__m512 (&acc)[R][V], const __m512 (&x)[V],
                                                                           const float* k) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const __m512 b = _mm512_set1_ps(k[r]);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(x[v], b, acc[r][v]);
    }
}

// v's lanes rotated down by Shift, those outside Keep zeroed.
template <int Shift, __mmask16 Keep>
__attribute__((target("avx512f"), always_inline)) inline __m512 rotated(__m512 v) {
    const __m512i i = _mm512_castps_si512(v);
    return _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(Keep, i, i, Shift));
}

// The kernel rows that meet the picture for output row y.
void rows_within(const ConvGeometry& g, std::int64_t y, int& ky0, int& ky1) {
    ky0 = static_cast<int>(std::max<std::int64_t>(0, g.padding - y));
    ky1 = static_cast<int>(std::min<std::int64_t>(g.kernel, g.height + g.padding - y));
}

// One strip of k_strip places of one output row, wholly inside the output,
// for one block of output channels: `in` is the batch item's picture, `kb`
// the block's packed kernel, `out` the block's first output plane. Only a
// 3x3 kernel's outer taps at the picture's left and right edges reach past
// it (Left, Right), and only by one lane, which those loads fill with zero.
template <int K, bool Left, bool Right>
__attribute__((target("avx512f"))) void conv_strip_whole(const ConvGeometry& g, const float* in, const float* kb,
                                                         const float* bias, int channels, std::int64_t y,
                                                         std::int64_t x0, float* out) {
    constexpr int pad = K / 2;
    const std::int64_t w = g.width, plane = w * g.height, out_plane = g.out_width() * g.out_height();
    float* at_out = out + y * g.out_width() + x0;
    int ky0 = 0, ky1 = 0;
    rows_within(g, y, ky0, ky1);
    __m512 acc[k_block][k_vectors];
    start_sums(acc, bias, channels);
    for (std::int64_t ic = 0; ic < g.in_channels; ++ic) {
        const float* kic = kb + ic * K * K * k_block;
        for (int ky = ky0; ky < ky1; ++ky) {
            const float* row = in + ic * plane + (y + ky - pad) * w + x0;
#pragma GCC unroll 3
            for (int kx = 0; kx < K; ++kx) {
                __m512 x[k_vectors];
#pragma GCC unroll 8
                for (int v = 0; v < k_vectors; ++v) {
                    const float* at = row + 16 * v + kx - pad;
                    // Masked loads are slow here; the edge vector is the
                    // picture's own first (last) 16 places shifted in a zero.
                    // (a lane rotation with that lane zeroed, which takes
                    // no register beyond the vector's own).
                    if (Left && v == 0 && kx == 0) x[v] = rotated<15, 0xfffe>(_mm512_loadu_ps(at + 1));
                    else if (Right && v == k_vectors - 1 && kx == K - 1) x[v] = rotated<1, 0x7fff>(_mm512_loadu_ps(at - 1));
                    else x[v] = _mm512_loadu_ps(at);
                }
                multiply_add(acc, x, kic + (ky * K + kx) * k_block);
            }
        }
    }
    store_sums(acc, at_out, out_plane, channels);
}

// The same for any strip: every load and store is masked to the picture,
// so the zero padding is never stored and nothing outside the buffers is
// touched. It serves pictures narrower than a strip and the last strip of
// a row that strips do not divide.
template <int K>
__attribute__((target("avx512f"))) void conv_strip_masked(const ConvGeometry& g, const float* in, const float* kb,
                                                          const float* bias, int channels, std::int64_t y,
                                                          std::int64_t x0, float* out) {
    const std::int64_t w = g.width, ow = g.out_width(), plane = w * g.height, out_plane = ow * g.out_height();
    __mmask16 load[K][k_vectors], store[k_vectors];
    for (int v = 0; v < k_vectors; ++v) {
        const std::int64_t x = x0 + 16 * v;
        store[v] = lanes_within(x, ow);
        for (int kx = 0; kx < K; ++kx)
            load[kx][v] = static_cast<__mmask16>(store[v] & lanes_within(x + kx - g.padding, w));
    }
    int ky0 = 0, ky1 = 0;
    rows_within(g, y, ky0, ky1);
    float* at_out = out + y * ow + x0;
    __m512 acc[k_block][k_vectors];
    start_sums(acc, bias, channels);
    for (std::int64_t ic = 0; ic < g.in_channels; ++ic) {
        const float* kic = kb + ic * K * K * k_block;
        for (int ky = ky0; ky < ky1; ++ky) {
            // Lanes left of the picture are masked off, never read.
            const float* row = in + ic * plane + (y + ky - g.padding) * w + x0 - g.padding;
#pragma GCC unroll 3
            for (int kx = 0; kx < K; ++kx) {
                __m512 x[k_vectors];
#pragma GCC unroll 8
                for (int v = 0; v < k_vectors; ++v) x[v] = _mm512_maskz_loadu_ps(load[kx][v], row + kx + 16 * v);
                multiply_add(acc, x, kic + (ky * K + kx) * k_block);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < k_block; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < k_vectors; ++v)
            if (r < channels) _mm512_mask_storeu_ps(at_out + r * out_plane + 16 * v, store[v], acc[r][v]);
}

using StripFn = void (*)(const ConvGeometry&, const float*, const float*, const float*, int, std::int64_t,
                         std::int64_t, float*);

// The strip kernel for the strip at x0: the unmasked one where the strip
// lies wholly inside a picture of a 1x1 kernel or a padded 3x3 one.
StripFn strip_for(const ConvGeometry& g, std::int64_t x0) {
    const bool whole = x0 + k_strip <= g.out_width();
    if (g.kernel == 1 && g.padding == 0) return whole ? conv_strip_whole<1, false, false> : conv_strip_masked<1>;
    if (g.kernel == 3 && g.padding == 1) {
        if (!whole) return conv_strip_masked<3>;
        const bool left = x0 == 0, right = x0 + k_strip == g.width;
        if (left && right) return conv_strip_whole<3, true, true>;
        if (left) return conv_strip_whole<3, true, false>;
        if (right) return conv_strip_whole<3, false, true>;
        return conv_strip_whole<3, false, false>;
    }
    if (g.kernel == 1) return conv_strip_masked<1>;
    if (g.kernel == 3) return conv_strip_masked<3>;
    return nullptr;
}

// The share [begin, end) of `count` items for thread `ith` of `nth`.
void share(std::int64_t count, int ith, int nth, std::int64_t& begin, std::int64_t& end) {
    const std::int64_t per = (count + nth - 1) / nth;
    begin = std::min(count, per * ith);
    end = std::min(count, begin + per);
}

}  // namespace

bool direct_conv_available() {
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}

std::size_t packed_kernel_floats(const ConvGeometry& g) {
    return static_cast<std::size_t>(blocks_of(g) * k_block * g.in_channels * g.kernel * g.kernel);
}

void pack_kernel(const ConvGeometry& g, const void* kernel, bool half, float* packed, int ith, int nth) {
    const std::int64_t taps = static_cast<std::int64_t>(g.kernel) * g.kernel, per_oc = g.in_channels * taps;
    std::int64_t begin = 0, end = 0;
    share(blocks_of(g), ith, nth, begin, end);
    for (std::int64_t b = begin; b < end; ++b) {
        float* dst = packed + b * k_block * per_oc;
        for (int r = 0; r < k_block; ++r) {
            const std::int64_t oc = b * k_block + r;
            for (std::int64_t i = 0; i < per_oc; ++i) {
                float value = 0.0f;
                if (oc < g.out_channels) {
                    const std::int64_t at = oc * per_oc + i;
                    value = half ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(kernel)[at])
                                 : static_cast<const float*>(kernel)[at];
                }
                dst[i * k_block + r] = value;  // i runs over (ic, ky, kx) as stored
            }
        }
    }
}

void direct_conv(const ConvGeometry& g, const float* in, const float* packed, const float* bias, float* out, int ith,
                 int nth) {
    if (g.kernel != 1 && g.kernel != 3) return;
    const std::int64_t oh = g.out_height(), ow = g.out_width();
    const std::int64_t blocks = blocks_of(g), strips = strips_of(g);
    const std::int64_t places = g.batch * oh * strips;
    // Each item is a strip of one output row over a group of channel
    // blocks; the blocks are grouped only when there are too few places to
    // keep every thread busy, since a group rereads its input rows.
    const std::int64_t groups = std::clamp<std::int64_t>((4 * nth + places - 1) / places, 1, blocks);
    const std::int64_t per_group = (blocks + groups - 1) / groups;
    const std::int64_t block_floats = k_block * g.in_channels * g.kernel * g.kernel;
    std::int64_t begin = 0, end = 0;
    share(groups * places, ith, nth, begin, end);
    for (std::int64_t item = begin; item < end; ++item) {
        const std::int64_t group = item / places, place = item % places;
        const std::int64_t n = place / (oh * strips), y = place / strips % oh, x0 = place % strips * k_strip;
        const float* src = in + n * g.width * g.height * g.in_channels;
        float* dst = out + n * ow * oh * g.out_channels;
        const std::int64_t b_end = std::min(blocks, (group + 1) * per_group);
        const StripFn strip = strip_for(g, x0);
        for (std::int64_t b = group * per_group; b < b_end; ++b) {
            const int channels = static_cast<int>(std::min<std::int64_t>(k_block, g.out_channels - b * k_block));
            strip(g, src, packed + b * block_floats, bias ? bias + b * k_block : nullptr, channels, y, x0,
                  dst + b * k_block * ow * oh);
        }
    }
}

}  // namespace quill::local_image::kernels

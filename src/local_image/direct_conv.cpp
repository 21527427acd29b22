#include "direct_conv.hpp"

#include <algorithm>
#include <cstring>

#include "avx512.hpp"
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
// Rows of each channel plane of the picture as it is read: with its zero
// rows where it has them.
std::int64_t picture_rows(const ConvGeometry& g) {
    return direct_conv_reads_zero_rows(g) ? g.height + k_zero_rows_above + k_zero_rows_below : g.height;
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

// The sums, plus the addend's values when there is one, into the output (a
// strip wholly inside it). The bounds are constant so that the sums stay
// in registers.
template <int R, int V>
__attribute__((target("avx512f"), always_inline)) inline void store_sums(const __m512 (&acc)[R][V], float* out,
                                                                         const float* addend, std::int64_t out_plane,
                                                                         int channels) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            if (r >= channels) continue;
            const std::int64_t at = r * out_plane + 16 * v;
            _mm512_storeu_ps(out + at, addend ? _mm512_add_ps(acc[r][v], _mm512_loadu_ps(addend + at)) : acc[r][v]);
        }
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

// acc[r][v] += x[v] * (k[2r], k[2r + 1] repeated): the weights of the two
// column parities, which alternate along the output row.
template <int R, int V>
__attribute__((target("avx512f"), always_inline)) inline void multiply_add_pairs(__m512 (&acc)[R][V],
                                                                                 const __m512 (&x)[V], const float* k) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        double pair;
        std::memcpy(&pair, k + 2 * r, sizeof pair);
        const __m512 b = _mm512_castpd_ps(_mm512_set1_pd(pair));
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
                                                         std::int64_t x0, float* out, const float* addend) {
    constexpr int pad = K / 2;
    const std::int64_t w = g.width, plane = w * g.height, out_plane = g.out_width() * g.out_height();
    const std::int64_t first = y * g.out_width() + x0;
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
    store_sums(acc, out + first, addend ? addend + first : nullptr, out_plane, channels);
}

// The same for any strip: every load and store is masked to the picture,
// so the zero padding is never stored and nothing outside the buffers is
// touched. It serves pictures narrower than a strip and the last strip of
// a row that strips do not divide.
template <int K>
__attribute__((target("avx512f"))) void conv_strip_masked(const ConvGeometry& g, const float* in, const float* kb,
                                                          const float* bias, int channels, std::int64_t y,
                                                          std::int64_t x0, float* out, const float* addend) {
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
    const std::int64_t first = y * ow + x0;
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
            if (r < channels) {
                const std::int64_t at = first + r * out_plane + 16 * v;
                const __m512 sum = addend ? _mm512_add_ps(acc[r][v], _mm512_maskz_loadu_ps(store[v], addend + at))
                                          : acc[r][v];
                _mm512_mask_storeu_ps(out + at, store[v], sum);
            }
}

// The index of lane l's input value in a vector loaded `from` input places
// after the strip's vector start (8 input places per 16 output ones), for
// column tap tx: output place 2j + px meets input column j - 1 + px + tx.
constexpr int upsampled_lane_source(int l, int tx, int from) { return ((l + 1) >> 1) - 1 + tx - from; }

template <int From, int Tx>
__attribute__((target("avx512f"), always_inline)) inline __m512i upsampled_index() {
    // Lanes whose source falls outside the load are masked off by the caller.
#define QUILL_LANE(l) (upsampled_lane_source(l, Tx, From) & 15)
    return _mm512_setr_epi32(QUILL_LANE(0), QUILL_LANE(1), QUILL_LANE(2), QUILL_LANE(3), QUILL_LANE(4), QUILL_LANE(5),
                             QUILL_LANE(6), QUILL_LANE(7), QUILL_LANE(8), QUILL_LANE(9), QUILL_LANE(10), QUILL_LANE(11),
                             QUILL_LANE(12), QUILL_LANE(13), QUILL_LANE(14), QUILL_LANE(15));
#undef QUILL_LANE
}

// The 16 input values that output vector v meets at column tap Tx, each
// repeated for the two output places over it. Inside the row the load
// starts 7 places before the vector's first column (so that it ends on its
// last); at the picture's left edge it starts on the first column and lane
// 0 of tap 0 is zero, at the right edge it ends on the last column and lane
// 15 of tap 1 is zero.
template <int Tx, bool Left, bool Right>
__attribute__((target("avx512f"), always_inline)) inline __m512 upsampled_inputs(const float* row, int v) {
    const float* at = row + 8 * v;
    if (Left && v == 0) return _mm512_maskz_permutexvar_ps(Tx == 0 ? 0xfffe : 0xffff, upsampled_index<0, Tx>(), _mm512_loadu_ps(at));
    if (Right && v == k_vectors - 1)
        return _mm512_maskz_permutexvar_ps(Tx == 1 ? 0x7fff : 0xffff, upsampled_index<-8, Tx>(), _mm512_loadu_ps(at - 8));
    return _mm512_permutexvar_ps(upsampled_index<-7, Tx>(), _mm512_loadu_ps(at - 7));
}

// One whole strip of an output row of the enlarged picture's 3x3
// convolution, from the 2x2 input places each output place meets: kb holds
// per input channel, row parity, row tap and column tap the block's
// weights for both column parities.
template <bool Left, bool Right>
__attribute__((target("avx512f"))) void conv_strip_upsampled(const ConvGeometry& g, const float* in, const float* kb,
                                                             const float* bias, int channels, std::int64_t y,
                                                             std::int64_t x0, float* out, const float* addend) {
    const std::int64_t w = g.width, h = g.height, plane = w * h, out_plane = g.out_width() * g.out_height();
    const std::int64_t i = y >> 1, py = y & 1, base = x0 / 2;
    __m512 acc[k_block][k_vectors];
    start_sums(acc, bias, channels);
    for (std::int64_t ic = 0; ic < g.in_channels; ++ic) {
        for (int ty = 0; ty < 2; ++ty) {
            const std::int64_t iy = i - 1 + py + ty;
            if (iy < 0 || iy >= h) continue;
            const float* row = in + ic * plane + iy * w + base;
            const float* kt = kb + ((ic * 2 + py) * 2 + ty) * 2 * k_block * 2;
            __m512 x[k_vectors];
#pragma GCC unroll 8
            for (int v = 0; v < k_vectors; ++v) x[v] = upsampled_inputs<0, Left, Right>(row, v);
            multiply_add_pairs(acc, x, kt);
#pragma GCC unroll 8
            for (int v = 0; v < k_vectors; ++v) x[v] = upsampled_inputs<1, Left, Right>(row, v);
            multiply_add_pairs(acc, x, kt + k_block * 2);
        }
    }
    const std::int64_t first = y * g.out_width() + x0;
    store_sums(acc, out + first, addend ? addend + first : nullptr, out_plane, channels);
}

// The lanes of each strip vector that a 3x3 kernel's left and right column
// taps keep on a plane W wide: a lane whose place starts (ends) a row would
// read the row before's last (the row after's first) value there.
struct EdgeLanes {
    __mmask16 left[k_vectors], right[k_vectors];
};

template <int W>
constexpr EdgeLanes edge_lanes() {
    static_assert(k_strip % W == 0, "a strip holds whole rows");
    EdgeLanes e{};
    for (int v = 0; v < k_vectors; ++v) {
        unsigned left = 0xffff, right = 0xffff;
        for (int l = 0; l < 16; ++l) {
            if ((16 * v + l) % W == 0) left &= ~(1u << l);
            if ((16 * v + l) % W == W - 1) right &= ~(1u << l);
        }
        e.left[v] = static_cast<__mmask16>(left);
        e.right[v] = static_cast<__mmask16>(right);
    }
    return e;
}

// The first V vectors of the strip of k_strip places from place p0 of the
// plane, of which `places` lie in it, for one block of output channels: of
// a 1x1 kernel (W unused), or of a 3x3 one with padding 1 on a picture W
// wide. For the 3x3 one `in` is the batch item's picture with its zero
// rows, so each tap's load is the strip's places moved by a row and a
// column, always inside the buffer; only the lanes at the ends of rows are
// zeroed. For the 1x1 one the last vector's load is masked to the plane.
template <int K, int W, int V>
__attribute__((target("avx512f"))) void conv_strip_plane(const ConvGeometry& g, const float* in, const float* kb,
                                                         const float* bias, int channels, std::int64_t p0,
                                                         std::int64_t places, float* out, const float* addend) {
    static_assert(K == 1 || K == 3);
    const std::int64_t plane = g.width * picture_rows(g), out_plane = g.width * g.height;
    const float* tap0 = in + p0 + (K == 3 ? (k_zero_rows_above - 1) * W - 1 : 0);  // place p0's taps (0, 0)
    __m512 acc[k_block][V];
    start_sums(acc, bias, channels);
    for (std::int64_t ic = 0; ic < g.in_channels; ++ic) {
        const float* kic = kb + ic * K * K * k_block;
        const float* rows_at = tap0 + ic * plane;
        __m512 x[V];
        if constexpr (K == 1) {
            const __mmask16 last = lanes_within(16 * (V - 1), places);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v)
                x[v] = v == V - 1 ? _mm512_maskz_loadu_ps(last, rows_at + 16 * v) : _mm512_loadu_ps(rows_at + 16 * v);
            multiply_add(acc, x, kic);
        } else {
            constexpr EdgeLanes edges = edge_lanes<W>();
#pragma GCC unroll 3
            for (int ky = 0; ky < 3; ++ky)
#pragma GCC unroll 3
                for (int kx = 0; kx < 3; ++kx) {
                    const float* at = rows_at + ky * W + kx;
#pragma GCC unroll 8
                    for (int v = 0; v < V; ++v) {
                        if (kx == 0) x[v] = _mm512_maskz_loadu_ps(edges.left[v], at + 16 * v);
                        else if (kx == 2) x[v] = _mm512_maskz_loadu_ps(edges.right[v], at + 16 * v);
                        else x[v] = _mm512_loadu_ps(at + 16 * v);
                    }
                    multiply_add(acc, x, kic + (ky * 3 + kx) * k_block);
                }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < k_block; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            if (r < channels) {
                const __mmask16 keep = lanes_within(16 * v, places);
                const std::int64_t at = p0 + r * out_plane + 16 * v;
                const __m512 sum =
                    addend ? _mm512_add_ps(acc[r][v], _mm512_maskz_loadu_ps(keep, addend + at)) : acc[r][v];
                _mm512_mask_storeu_ps(out + at, keep, sum);
            }
}

// A strip kernel's arguments: the picture, the block's packed kernel, its
// bias (or null), its channels, where the strip starts (a row and a column,
// or a place of the plane and the places it holds), its first output plane
// and its addend's (or null).
using StripFn = void (*)(const ConvGeometry&, const float*, const float*, const float*, int, std::int64_t,
                         std::int64_t, float*, const float*);

template <int K, int W>
StripFn plane_strip_of(std::int64_t places) {
    switch ((places + 15) / 16) {
        case 1: return conv_strip_plane<K, W, 1>;
        case 2: return conv_strip_plane<K, W, 2>;
        case 3: return conv_strip_plane<K, W, 3>;
        default: return conv_strip_plane<K, W, 4>;
    }
}

// The plane strip kernel for a strip holding `places` places.
StripFn plane_strip_for(const ConvGeometry& g, std::int64_t places) {
    if (g.kernel == 1) return plane_strip_of<1, 0>(places);
    switch (g.width) {
        case 8: return plane_strip_of<3, 8>(places);
        case 16: return plane_strip_of<3, 16>(places);
        default: return plane_strip_of<3, 32>(places);
    }
}

// The strip kernel for the strip at x0: the unmasked one where the strip
// lies wholly inside a picture of a 1x1 kernel or a padded 3x3 one.
StripFn strip_for(const ConvGeometry& g, std::int64_t x0) {
    if (g.upsampled) {
        const bool left = x0 == 0, right = x0 + k_strip == g.out_width();
        if (left && right) return conv_strip_upsampled<true, true>;
        if (left) return conv_strip_upsampled<true, false>;
        if (right) return conv_strip_upsampled<false, true>;
        return conv_strip_upsampled<false, false>;
    }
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

bool direct_conv_reads_planes(const ConvGeometry& g) {
    if (g.upsampled) return false;
    if (g.kernel == 1) return g.padding == 0 && g.width < k_strip;
    return g.kernel == 3 && g.padding == 1 && (g.width == 8 || g.width == 16 || g.width == 32);
}

bool direct_conv_reads_zero_rows(const ConvGeometry& g) { return g.kernel == 3 && direct_conv_reads_planes(g); }

bool direct_conv_supports(const ConvGeometry& g) {
    if (g.upsampled) return g.kernel == 3 && g.padding == 1 && g.out_width() % k_strip == 0;
    return (g.kernel == 1 && g.padding == 0) || (g.kernel == 3 && g.padding == 1);
}

std::size_t packed_kernel_floats(const ConvGeometry& g) {
    // Enlarged: 2 row parities x 2 row taps x 2 column taps x 2 column parities.
    const std::int64_t per_channel = g.upsampled ? 16 : g.kernel * g.kernel;
    return static_cast<std::size_t>(blocks_of(g) * k_block * g.in_channels * per_channel);
}

namespace {

// Which kernel rows (columns) fall on input row (column) tap t of output
// parity p when the input is enlarged twice: p 0 meets rows i - 1 (row 0)
// and i (rows 1, 2); p 1 meets i (rows 0, 1) and i + 1 (row 2).
constexpr int k_taps_from[2][2][2] = {{{0, 0}, {1, 2}}, {{0, 1}, {2, 2}}};  // [p][t] = first, last

// Block b's weights of the enlarged convolution: per input channel, row
// parity, row tap, column tap, channel of the block and column parity, the
// kernel's weights summed over the rows and columns that fall there.
template <typename Weight>
void pack_upsampled_block(const ConvGeometry& g, const Weight& weight, std::int64_t b, float* dst) {
    for (std::int64_t ic = 0; ic < g.in_channels; ++ic)
        for (int py = 0; py < 2; ++py)
            for (int ty = 0; ty < 2; ++ty)
                for (int tx = 0; tx < 2; ++tx)
                    for (int r = 0; r < k_block; ++r)
                        for (int px = 0; px < 2; ++px) {
                            const std::int64_t oc = b * k_block + r;
                            double sum = 0;
                            if (oc < g.out_channels)
                                for (int ky = k_taps_from[py][ty][0]; ky <= k_taps_from[py][ty][1]; ++ky)
                                    for (int kx = k_taps_from[px][tx][0]; kx <= k_taps_from[px][tx][1]; ++kx)
                                        sum += weight(((oc * g.in_channels + ic) * 3 + ky) * 3 + kx);
                            *dst++ = static_cast<float>(sum);
                        }
}

}  // namespace

void pack_kernel(const ConvGeometry& g, const void* kernel, bool half, float* packed, int ith, int nth) {
    const std::int64_t taps = static_cast<std::int64_t>(g.kernel) * g.kernel, per_oc = g.in_channels * taps;
    const auto weight = [&](std::int64_t at) {
        return half ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(kernel)[at]) : static_cast<const float*>(kernel)[at];
    };
    const std::int64_t block_floats = static_cast<std::int64_t>(packed_kernel_floats(g)) / blocks_of(g);
    std::int64_t begin = 0, end = 0;
    share(blocks_of(g), ith, nth, begin, end);
    for (std::int64_t b = begin; b < end; ++b) {
        float* dst = packed + b * block_floats;
        if (g.upsampled) {
            pack_upsampled_block(g, weight, b, dst);
            continue;
        }
        for (int r = 0; r < k_block; ++r) {
            const std::int64_t oc = b * k_block + r;
            for (std::int64_t i = 0; i < per_oc; ++i)  // i runs over (ic, ky, kx) as stored
                dst[i * k_block + r] = oc < g.out_channels ? weight(oc * per_oc + i) : 0.0f;
        }
    }
}

void direct_conv(const ConvGeometry& g, const ConvOperands& io, int ith, int nth) {
    if (!direct_conv_supports(g)) return;
    const std::int64_t oh = g.out_height(), ow = g.out_width();
    const bool planes = direct_conv_reads_planes(g);
    const std::int64_t blocks = blocks_of(g), strips = strips_of(g);
    // Strips of a batch item: of its plane, or of each of its rows.
    const std::int64_t per_item = planes ? (ow * oh + k_strip - 1) / k_strip : oh * strips;
    const std::int64_t places = g.batch * per_item;
    // Each item is a strip over a group of channel blocks; the blocks are
    // grouped only when there are too few places to keep every thread busy,
    // since a group rereads its input rows.
    const std::int64_t groups = std::clamp<std::int64_t>((4 * nth + places - 1) / places, 1, blocks);
    const std::int64_t per_group = (blocks + groups - 1) / groups;
    const std::int64_t block_floats = static_cast<std::int64_t>(packed_kernel_floats(g)) / blocks;
    const std::int64_t in_rows = picture_rows(g);
    std::int64_t begin = 0, end = 0;
    share(groups * places, ith, nth, begin, end);
    for (std::int64_t item = begin; item < end; ++item) {
        const std::int64_t group = item / places, place = item % places;
        const std::int64_t n = place / per_item, s = place % per_item;
        // A plane's strip: its first place and how many it holds; a row's:
        // the row and the strip's first column.
        std::int64_t at = 0, extent = 0;
        StripFn strip = nullptr;
        if (planes) {
            at = s * k_strip;
            extent = std::min(k_strip, ow * oh - at);
            strip = plane_strip_for(g, extent);
        } else {
            at = s / strips;
            extent = s % strips * k_strip;
            strip = strip_for(g, extent);
        }
        const float* src = io.in + n * g.width * in_rows * g.in_channels;
        const float* bias = io.bias ? io.bias + n * io.bias_stride : nullptr;
        const std::int64_t out_item = n * ow * oh * g.out_channels;
        const std::int64_t b_end = std::min(blocks, (group + 1) * per_group);
        for (std::int64_t b = group * per_group; b < b_end; ++b) {
            const int channels = static_cast<int>(std::min<std::int64_t>(k_block, g.out_channels - b * k_block));
            const std::int64_t out_block = out_item + b * k_block * ow * oh;
            strip(g, src, io.packed + b * block_floats, bias ? bias + b * k_block : nullptr, channels, at, extent,
                  io.out + out_block, io.addend ? io.addend + out_block : nullptr);
        }
    }
}

}  // namespace quill::local_image::kernels

#include "attention_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "avx512.hpp"

namespace quill::local_image::kernels {
namespace {

constexpr int k_rows = 6;              // queries per register tile
constexpr int k_block = 8 * k_rows;    // queries per block
constexpr int k_tile = 64;             // keys per tile
constexpr int k_tile_vectors = k_tile / 16;
constexpr int k_chunk_vectors = 4;     // head values per p v register tile, in vectors of 16

// One tile's weights for the 6 queries `q`: the scores of the tile's `n`
// keys (of `keys` per transposed row, from `k_t`), the running maximum `m`
// and sum `l` of each query brought up to date, `corr` the factor its
// earlier weighted values shrink by, and p = e^(score - m) in `p`
// ([k_rows][k_tile], 0 past the n keys). The scores go through `p` so that
// no sums are live across the calls of the second loop: the bounds are
// constant and nothing is called so that the sums stay in registers.
__attribute__((target("avx512f"))) void tile_weights(const float* const (&q)[k_rows], const float* k_t,
                                                     std::int64_t keys, std::int64_t head_size, int n, float scale,
                                                     float* m, float* l, float* corr, float* p) {
    __mmask16 mask[k_tile_vectors];
#pragma GCC unroll 4
    for (int j = 0; j < k_tile_vectors; ++j) mask[j] = lanes_within(0, n - 16 * j);
    __m512 acc[k_rows][k_tile_vectors];
#pragma GCC unroll 8
    for (int r = 0; r < k_rows; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < k_tile_vectors; ++j) acc[r][j] = _mm512_setzero_ps();
    for (std::int64_t d = 0; d < head_size; ++d) {
        const float* row = k_t + d * keys;
        __m512 kv[k_tile_vectors];
        // Lanes past the n keys are not read.
#pragma GCC unroll 4
        for (int j = 0; j < k_tile_vectors; ++j) kv[j] = _mm512_maskz_loadu_ps(mask[j], row + 16 * j);
#pragma GCC unroll 8
        for (int r = 0; r < k_rows; ++r) {
            const __m512 qv = _mm512_set1_ps(q[r][d]);
#pragma GCC unroll 4
            for (int j = 0; j < k_tile_vectors; ++j) acc[r][j] = _mm512_fmadd_ps(qv, kv[j], acc[r][j]);
        }
    }
    const __m512 scale_v = _mm512_set1_ps(scale);
    const __m512 minus_inf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
#pragma GCC unroll 8
    for (int r = 0; r < k_rows; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < k_tile_vectors; ++j)
            _mm512_storeu_ps(p + r * k_tile + 16 * j,
                             _mm512_mask_mov_ps(minus_inf, mask[j], _mm512_mul_ps(acc[r][j], scale_v)));
    for (int r = 0; r < k_rows; ++r) {
        float* row = p + r * k_tile;
        const float top = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(_mm512_loadu_ps(row), _mm512_loadu_ps(row + 16)),
                                                             _mm512_max_ps(_mm512_loadu_ps(row + 32), _mm512_loadu_ps(row + 48))));
        const float m_new = std::max(m[r], top);
        corr[r] = std::exp(m[r] - m_new);
        m[r] = m_new;
        const __m512 mv = _mm512_set1_ps(m_new);
        __m512 sum = _mm512_setzero_ps();
#pragma GCC unroll 4
        for (int j = 0; j < k_tile_vectors; ++j) {
            const __m512 e = _mm512_maskz_mov_ps(mask[j], exp16(_mm512_sub_ps(_mm512_loadu_ps(row + 16 * j), mv)));
            _mm512_storeu_ps(row + 16 * j, e);
            sum = _mm512_add_ps(sum, e);
        }
        l[r] = l[r] * corr[r] + _mm512_reduce_add_ps(sum);
    }
}

// o = o * corr + p v for 6 rows of `o` (`o_stride` apart) and V vectors of
// head values (the last `last` lanes of 16), over the tile's n keys of `v`
// (`v_stride` apart).
template <int V>
__attribute__((target("avx512f"))) void add_weighted_values(float* o, std::int64_t o_stride, const float* corr,
                                                            const float* p, const float* v, std::int64_t v_stride,
                                                            int n, __mmask16 last) {
    __m512 acc[k_rows][V];
#pragma GCC unroll 8
    for (int r = 0; r < k_rows; ++r) {
        const __m512 c = _mm512_set1_ps(corr[r]);
#pragma GCC unroll 4
        for (int j = 0; j < V; ++j) acc[r][j] = _mm512_mul_ps(_mm512_loadu_ps(o + r * o_stride + 16 * j), c);
    }
    for (int k = 0; k < n; ++k) {
        const float* row = v + k * v_stride;
        __m512 vv[V];
#pragma GCC unroll 4
        for (int j = 0; j < V - 1; ++j) vv[j] = _mm512_loadu_ps(row + 16 * j);
        vv[V - 1] = _mm512_maskz_loadu_ps(last, row + 16 * (V - 1));
#pragma GCC unroll 8
        for (int r = 0; r < k_rows; ++r) {
            const __m512 pv = _mm512_set1_ps(p[r * k_tile + k]);
#pragma GCC unroll 4
            for (int j = 0; j < V; ++j) acc[r][j] = _mm512_fmadd_ps(pv, vv[j], acc[r][j]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < k_rows; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < V; ++j) _mm512_storeu_ps(o + r * o_stride + 16 * j, acc[r][j]);
}

// The weighted values of one tile into 6 rows of the block's sums, 64 head
// values at a time.
void add_tile_values(const AttentionGeometry& g, float* o, std::int64_t o_stride, const float* corr, const float* p,
                     const float* v, std::int64_t v_stride, int n) {
    for (std::int64_t c0 = 0; c0 < g.head_size; c0 += 16 * k_chunk_vectors) {
        const std::int64_t rest = g.head_size - c0;
        const int vectors = static_cast<int>(std::min<std::int64_t>(k_chunk_vectors, (rest + 15) / 16));
        const __mmask16 last = lanes_within(0, rest - 16 * (vectors - 1));
        switch (vectors) {
            case 1: add_weighted_values<1>(o + c0, o_stride, corr, p, v + c0, v_stride, n, last); break;
            case 2: add_weighted_values<2>(o + c0, o_stride, corr, p, v + c0, v_stride, n, last); break;
            case 3: add_weighted_values<3>(o + c0, o_stride, corr, p, v + c0, v_stride, n, last); break;
            default: add_weighted_values<4>(o + c0, o_stride, corr, p, v + c0, v_stride, n, last); break;
        }
    }
}

// out rows = o rows / l, the last vector of each row masked to the head.
__attribute__((target("avx512f"))) void write_rows(const float* o, std::int64_t o_stride, const float* l, int rows,
                                                   std::int64_t head_size, float* out, std::int64_t out_stride) {
    for (int r = 0; r < rows; ++r) {
        const __m512 inv = _mm512_set1_ps(1.0f / l[r]);
        for (std::int64_t c0 = 0; c0 < head_size; c0 += 16)
            _mm512_mask_storeu_ps(out + r * out_stride + c0, lanes_within(0, head_size - c0),
                                  _mm512_mul_ps(_mm512_loadu_ps(o + r * o_stride + c0), inv));
    }
}

}  // namespace

bool attention_available() {
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}

void attention(const AttentionGeometry& g, const AttentionOperands& io, int ith, int nth) {
    const std::int64_t dh = g.head_size, row_stride = g.heads * dh;
    const std::int64_t blocks = (g.queries + k_block - 1) / k_block;
    const std::int64_t items = g.batch * g.heads * blocks;
    const std::int64_t o_stride = (dh + 15) / 16 * 16;
    // The block's sums, [k_block][o_stride], then one group's weights.
    thread_local std::vector<float> scratch;
    scratch.resize(std::max(scratch.size(), static_cast<std::size_t>(k_block * o_stride + k_rows * k_tile)));
    float* o = scratch.data();
    float* p = o + k_block * o_stride;
    float m[k_block], l[k_block], corr[k_rows];
    for (std::int64_t item = ith; item < items; item += nth) {
        const std::int64_t block = item % blocks, head = item / blocks % g.heads, b = item / blocks / g.heads;
        const std::int64_t q0 = block * k_block;
        const int rows = static_cast<int>(std::min<std::int64_t>(k_block, g.queries - q0));
        const float* q = io.q + ((b * g.queries + q0) * g.heads + head) * dh;
        const float* k_t = io.k_t + (b * g.heads + head) * dh * g.keys;
        const float* v = io.v + (b * g.keys * g.heads + head) * dh;
        std::fill(o, o + k_block * o_stride, 0.0f);
        std::fill(m, m + k_block, -std::numeric_limits<float>::infinity());
        std::fill(l, l + k_block, 0.0f);
        for (std::int64_t k0 = 0; k0 < g.keys; k0 += k_tile) {
            const int n = static_cast<int>(std::min<std::int64_t>(k_tile, g.keys - k0));
            for (int r0 = 0; r0 < rows; r0 += k_rows) {
                // Rows past the block's end repeat its first query; their
                // sums are scratch that is never written out.
                const float* group[k_rows];
                for (int r = 0; r < k_rows; ++r) group[r] = q + (r0 + r < rows ? r0 + r : 0) * row_stride;
                tile_weights(group, k_t + k0, g.keys, dh, n, g.scale, m + r0, l + r0, corr, p);
                add_tile_values(g, o + r0 * o_stride, o_stride, corr, p, v + k0 * row_stride, row_stride, n);
            }
        }
        write_rows(o, o_stride, l, rows, dh, io.out + ((b * g.queries + q0) * g.heads + head) * dh, row_stride);
    }
}

}  // namespace quill::local_image::kernels

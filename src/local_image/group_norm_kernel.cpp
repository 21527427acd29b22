/*
 * Normalizes groups of channel planes with AVX-512, then scales, shifts and optionally applies
 * SiLU. group_norm gives each thread a range of groups counted over the whole batch; for each
 * group, moments reads the run once for its mean and variance, then scale_shift reads it again
 * plane by plane and writes the result. Threads share no state and write disjoint runs. The vector
 * functions are compiled for AVX-512F whatever the build targets, so call group_norm only where
 * group_norm_available is true.
 */
#include "group_norm_kernel.hpp"

#include <algorithm>
#include <cmath>

#include "avx512.hpp"

namespace quill::local_image::kernels {
namespace {

// Equals y * sigmoid(y). For a large negative y such as -100, the exponential overflows to
// infinity and the quotient becomes -0, not NaN.
float silu1(float y) { return y / (1.0f + std::exp(-y)); }

__attribute__((target("avx512f"), always_inline)) inline __m512 silu16(__m512 y) {
    const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), y));
    return _mm512_div_ps(y, _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

// Sum and sum of squares of n floats, in 64-bit floats.
__attribute__((target("avx512f"))) void moments(const float* x, std::int64_t n, double& sum, double& squares) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, q0 = s0, q1 = s0;
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
        // The upper half goes through the double-typed extract because the float one needs
        // AVX-512DQ, which is not checked for.
        const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
        s0 = _mm512_add_pd(s0, lo);
        s1 = _mm512_add_pd(s1, hi);
        q0 = _mm512_fmadd_pd(lo, lo, q0);
        q1 = _mm512_fmadd_pd(hi, hi, q1);
    }
    sum = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
    squares = _mm512_reduce_add_pd(_mm512_add_pd(q0, q1));
    for (; i < n; ++i) {
        sum += x[i];
        squares += static_cast<double>(x[i]) * x[i];
    }
}

// y = (x - m) * a + b over n floats, then SiLU when asked. The mean is
// taken off first: folded into b, it would cancel against x * a where the
// group's spread is small beside its mean.
template <bool Silu>
__attribute__((target("avx512f"))) void scale_shift(const float* x, std::int64_t n, float m, float a, float b,
                                                    float* y) {
    const __m512 vm = _mm512_set1_ps(m), va = _mm512_set1_ps(a), vb = _mm512_set1_ps(b);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 v = _mm512_fmadd_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), vm), va, vb);
        if (Silu) v = silu16(v);
        _mm512_storeu_ps(y + i, v);
    }
    for (; i < n; ++i) {
        // std::fma rounds once, as the vector fmadd does, so a value's result before SiLU does not
        // depend on whether it falls in the tail.
        const float v = std::fma(x[i] - m, a, b);
        y[i] = Silu ? silu1(v) : v;
    }
}

}  // namespace

bool group_norm_available() {
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}

void group_norm(const GroupNormGeometry& g, const float* x, const float* scale, const float* shift, float* y, int ith,
                int nth) {
    const std::int64_t per_group = g.channels / g.groups, count = g.batch * g.groups;
    // Rounded up, so the last threads may get less or nothing: 64 groups over 6 threads give
    // shares of 11, with 9 for the last.
    const std::int64_t share = (count + nth - 1) / nth;
    const std::int64_t begin = std::min(count, share * ith), end = std::min(count, begin + share);
    const std::int64_t run = per_group * g.places;
    for (std::int64_t item = begin; item < end; ++item) {
        const std::int64_t first = item * per_group;  // the group's first channel plane over all batch items
        const float* xs = x + first * g.places;
        double sum = 0, squares = 0;
        moments(xs, run, sum, squares);
        const double mean = sum / static_cast<double>(run);
        // Rounding can push this difference just below zero for a nearly constant group; the clamp
        // keeps the square root real.
        const double var = std::max(0.0, squares / static_cast<double>(run) - mean * mean);
        const double rstd = 1.0 / std::sqrt(var + g.eps);
        for (std::int64_t k = 0; k < per_group; ++k) {
            // Planes are numbered across the batch, while scale and shift hold one picture's
            // channels: with 320 channels in 32 groups, item 33 starts at plane 330, which is
            // channel 10 of the second picture.
            const std::int64_t c = (first + k) % g.channels;
            const auto fm = static_cast<float>(mean), fa = static_cast<float>(rstd * scale[c]);
            const std::int64_t at = (first + k) * g.places;
            if (g.silu) scale_shift<true>(x + at, g.places, fm, fa, shift[c], y + at);
            else scale_shift<false>(x + at, g.places, fm, fa, shift[c], y + at);
        }
    }
}

}  // namespace quill::local_image::kernels

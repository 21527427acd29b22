// The AVX-512 intrinsics for our kernels, and the lane masks and e^x they
// share. g++ 12 takes the intrinsics' own undefined pass-through values for
// uninitialised reads once they are inlined (its bug 105593), so those
// warnings are off inside the header.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstdint>

namespace quill::local_image::kernels {

// The lanes of 16 starting at place x whose place lies in [0, limit).
inline __mmask16 lanes_within(std::int64_t x, std::int64_t limit) {
    const auto count = [](std::int64_t n) { return static_cast<unsigned>(std::clamp<std::int64_t>(n, 0, 16)); };
    const std::uint32_t below_limit = (1u << count(limit - x)) - 1, from_zero = ~((1u << count(-x)) - 1);
    return static_cast<__mmask16>(below_limit & from_zero);
}

// e^x to about one unit in the last place: 2^n * p(r) with n = round(x /
// ln 2), r = x - n ln 2 in two parts, p the polynomial of the Cephes library.
__attribute__((target("avx512f"), always_inline)) inline __m512 exp16(__m512 x) {
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3f)), _mm512_set1_ps(88.7f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(p, n);
}

}  // namespace quill::local_image::kernels

// Vector arithmetic for the kernels, in GCC vector types of
// QUILL_VECTOR_LANES floats (the including kernel source defines it for
// its instruction set): loads and stores, e^x and the normal tail. Internal linkage
// only, like everything the kernel sources build (see field_kernel.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::local_mesh::vector_math {
namespace {

constexpr std::size_t k_lanes = QUILL_VECTOR_LANES;

typedef float Vec __attribute__((vector_size(k_lanes * sizeof(float))));
typedef float VecMem __attribute__((vector_size(k_lanes * sizeof(float)), aligned(4), may_alias));
typedef std::int32_t Ints __attribute__((vector_size(k_lanes * sizeof(float))));
typedef std::uint32_t Bits __attribute__((vector_size(k_lanes * sizeof(float))));

[[gnu::always_inline]] inline Vec load(const float* p) { return *reinterpret_cast<const VecMem*>(p); }
[[gnu::always_inline]] inline void store(float* p, Vec v) { *reinterpret_cast<VecMem*>(p) = v; }
[[gnu::always_inline]] inline Vec splat(float x) { return Vec{} + x; }

// e^x to about one unit in the last place: x = n ln 2 + r with |r| <= ln 2 / 2
// (ln 2 in two parts, so n ln 2 is exact), e^r by its degree-7 series
// fitted on that range, times 2^n made from the exponent bits. x is held
// to [-87, 88], where 2^n stays a normal float; beyond, what the callers
// make of it (SiLU's quotient, erfc's tail) is already at its limit to
// float precision. NaN stays NaN.
[[gnu::always_inline]] inline Vec exp_vec(Vec x) {
    x = x > splat(88.0f) ? splat(88.0f) : x;
    x = x < splat(-87.0f) ? splat(-87.0f) : x;
    const Vec round = splat(12582912.0f);  // 1.5 x 2^23: adding it rounds to an integer
    const Vec n = (x * splat(1.44269504088896341f) + round) - round;
    Vec r = x - n * splat(0.693359375f);
    r = r - n * splat(-2.12194440e-4f);
    Vec p = splat(1.9875691500e-4f);
    p = p * r + splat(1.3981999507e-3f);
    p = p * r + splat(8.3334519073e-3f);
    p = p * r + splat(4.1665795894e-2f);
    p = p * r + splat(1.6666665459e-1f);
    p = p * r + splat(5.0000001201e-1f);
    p = p * (r * r) + r + splat(1.0f);
    // n is an integer in -126..127 (so the signed sum cannot overflow), or
    // NaN, whose product stays NaN whatever the bits.
    const Bits exponent = (Bits)(__builtin_convertvector(n, Ints) + 127) << 23;
    return p * (Vec)exponent;
}

// 0.5 erfc(|x| / sqrt 2) (the normal distribution's tail beyond |x|) to a
// relative 1.2e-7 plus what float rounding of x^2 / 2 leaves in the
// exponent (about 1e-7 x^2): the Chebyshev fit of erfc(z) as
// t e^(-z^2 + P(t)), t = 1 / (1 + z / 2), that Numerical Recipes gives,
// relative also in the far tail where 1 - erf cancels.
[[gnu::always_inline]] inline Vec normal_tail_vec(Vec x) {
    const Vec z = (x < splat(0.0f) ? -x : x) * splat(0.70710678118654752f);
    const Vec t = splat(1.0f) / (splat(1.0f) + splat(0.5f) * z);
    Vec p = splat(0.17087277f);
    p = p * t + splat(-0.82215223f);
    p = p * t + splat(1.48851587f);
    p = p * t + splat(-1.13520398f);
    p = p * t + splat(0.27886807f);
    p = p * t + splat(-0.18628806f);
    p = p * t + splat(0.09678418f);
    p = p * t + splat(0.37409196f);
    p = p * t + splat(1.00002368f);
    p = p * t + splat(-1.26551223f);
    return splat(0.5f) * t * exp_vec(p - x * x * splat(0.5f));
}

// x Phi(x) = x (1 + erf(x / sqrt 2)) / 2, with Phi from the tail on either
// side of 0 so that neither side cancels.
[[gnu::always_inline]] inline Vec gelu_vec(Vec x) {
    const Vec tail = normal_tail_vec(x);
    return x * (x < splat(0.0f) ? tail : splat(1.0f) - tail);
}

// Eight floats, whatever the register width (the planes' 40 features are
// five of them).
typedef float Vec8 __attribute__((vector_size(8 * sizeof(float))));
typedef float Vec8Mem __attribute__((vector_size(8 * sizeof(float)), aligned(4), may_alias));

}  // namespace
}  // namespace quill::local_mesh::vector_math

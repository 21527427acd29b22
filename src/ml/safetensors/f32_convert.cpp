#include "f32_convert.hpp"

#include <ggml-cpu.h>
#include <ggml.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace quill::ml {
namespace {

static_assert(std::endian::native == std::endian::little, "the stored values are read as little-endian");

template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// OCP 8-bit float, 4 exponent bits (bias 7), 3 mantissa bits; no infinities,
// S.1111.111 is NaN.
float f8_e4m3(std::uint8_t b) {
    const float sign = (b & 0x80) ? -1.0f : 1.0f;
    const int exp = (b >> 3) & 0x0f;
    const int man = b & 0x07;
    if (exp == 0x0f && man == 0x07) return std::numeric_limits<float>::quiet_NaN();
    if (exp == 0) return sign * std::ldexp(static_cast<float>(man), -9);  // subnormal: man/8 * 2^-6
    return sign * std::ldexp(1.0f + static_cast<float>(man) / 8.0f, exp - 7);
}

// 8-bit float, 5 exponent bits, 2 mantissa bits: the upper byte of an F16.
float f8_e5m2(std::uint8_t b) { return ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(b << 8)); }

// 16-bit floats through a block on the stack, each block copied out before
// its floats are written: the input may be misaligned, or lie in the upper
// half of the output (widen_f16_in_place).
template <class Half, class Row>
void bounced(const std::uint8_t* in, float* out, std::size_t n, Row row) {
    constexpr std::size_t k_block = 4096;
    Half buf[k_block];
    for (std::size_t i = 0; i < n; i += k_block) {
        const std::size_t m = std::min(k_block, n - i);
        std::memcpy(buf, in + i * sizeof(Half), m * sizeof(Half));
        row(buf, out + i, static_cast<std::int64_t>(m));
    }
}

// 16-bit floats, aligned for ggml's vector conversion, which must never read
// a misaligned element.
template <class Half, class Row>
void halves(const std::uint8_t* in, float* out, std::size_t n, Row row) {
    if (reinterpret_cast<std::uintptr_t>(in) % alignof(Half) == 0)
        return row(reinterpret_cast<const Half*>(in), out, static_cast<std::int64_t>(n));
    bounced<Half>(in, out, n, row);
}

using F16Kernel = void (*)(const std::uint8_t*, float*, std::size_t);

#if defined(__x86_64__)
// F16 with the F16C conversion, the hardware's values as ggml's own F16C
// conversion gives them. The stores are aligned to the vector, so that each
// writes whole lines rather than two halves of two; streaming ones go around
// the cache. Every group of values is loaded before it is stored and the
// groups go forward, so the input may lie in the upper half of the output
// (widen_f16_in_place).
template <F32Stores k_stores>
__attribute__((target("avx512f,f16c"))) void f16_avx512(const std::uint8_t* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(out + i) % 64 != 0; ++i)
        out[i] = _cvtsh_ss(load<std::uint16_t>(in + 2 * i));
    for (; i + 16 <= n; i += 16) {
        // The masked form with every lane on is the plain conversion; g++ 12
        // warns of an undefined register in the unmasked one.
        const __m512 v = _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i)));
        if constexpr (k_stores == F32Stores::streaming)
            _mm512_stream_ps(out + i, v);
        else
            _mm512_store_ps(out + i, v);
    }
    if constexpr (k_stores == F32Stores::streaming) _mm_sfence();
    for (; i < n; ++i) out[i] = _cvtsh_ss(load<std::uint16_t>(in + 2 * i));
}

template <F32Stores k_stores>
__attribute__((target("avx,f16c"))) void f16_avx(const std::uint8_t* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(out + i) % 32 != 0; ++i)
        out[i] = _cvtsh_ss(load<std::uint16_t>(in + 2 * i));
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i)));
        if constexpr (k_stores == F32Stores::streaming)
            _mm256_stream_ps(out + i, v);
        else
            _mm256_store_ps(out + i, v);
    }
    if constexpr (k_stores == F32Stores::streaming) _mm_sfence();
    for (; i < n; ++i) out[i] = _cvtsh_ss(load<std::uint16_t>(in + 2 * i));
}

// The widest F16C kernel this processor runs, or null without F16C.
F16Kernel f16c_kernel(F32Stores stores) {
    // F16C from CPUID itself: not every compiler knows the feature's name.
    static const bool f16c = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __builtin_cpu_supports("avx") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
    }();
    static const bool avx512 = f16c && __builtin_cpu_supports("avx512f");
    if (!f16c) return nullptr;
    const bool streaming = stores == F32Stores::streaming;
    if (avx512) return streaming ? f16_avx512<F32Stores::streaming> : f16_avx512<F32Stores::cached>;
    return streaming ? f16_avx<F32Stores::streaming> : f16_avx<F32Stores::cached>;
}
#else
F16Kernel f16c_kernel(F32Stores) { return nullptr; }
#endif

// ggml's CPU conversions finish a row through a table that its CPU backend
// fills on initialisation (a quarter of a megabyte, each page of it a fault
// on first use, so only the paths that use it pay for it).
void ggml_cpu_tables() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_cpu_init(); });
}

template <class T>
void each(const std::uint8_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<T>(in + i * sizeof(T)));
}

}  // namespace

void widen_to_f32(Dtype dtype, const std::uint8_t* in, float* out, std::size_t n, F32Stores stores) {
    if (n == 0) return;  // empty tensors may come with null pointers
    switch (dtype) {
        case Dtype::BOOL:
            for (std::size_t i = 0; i < n; ++i) out[i] = in[i] != 0 ? 1.0f : 0.0f;
            return;
        case Dtype::U8: return each<std::uint8_t>(in, out, n);
        case Dtype::I8: return each<std::int8_t>(in, out, n);
        case Dtype::F8_E4M3:
            for (std::size_t i = 0; i < n; ++i) out[i] = f8_e4m3(in[i]);
            return;
        case Dtype::F8_E5M2:
            for (std::size_t i = 0; i < n; ++i) out[i] = f8_e5m2(in[i]);
            return;
        case Dtype::I16: return each<std::int16_t>(in, out, n);
        case Dtype::U16: return each<std::uint16_t>(in, out, n);
        case Dtype::F16:
            if (const F16Kernel kernel = f16c_kernel(stores)) return kernel(in, out, n);
            ggml_cpu_tables();
            return halves<ggml_fp16_t>(in, out, n, ggml_cpu_fp16_to_fp32);
        case Dtype::BF16:
            ggml_cpu_tables();
            return halves<ggml_bf16_t>(in, out, n, ggml_cpu_bf16_to_fp32);
        case Dtype::I32: return each<std::int32_t>(in, out, n);
        case Dtype::U32: return each<std::uint32_t>(in, out, n);
        case Dtype::F32:
            std::memcpy(out, in, n * sizeof(float));
            return;
        case Dtype::I64: return each<std::int64_t>(in, out, n);
        case Dtype::U64: return each<std::uint64_t>(in, out, n);
        case Dtype::F64: return each<double>(in, out, n);
    }
}

void widen_f16_in_place(float* out, std::size_t n) {
    if (n == 0) return;
    const auto* in = reinterpret_cast<const std::uint8_t*>(out) + 2 * n;
    if (const F16Kernel kernel = f16c_kernel(F32Stores::cached)) return kernel(in, out, n);
    ggml_cpu_tables();
    bounced<ggml_fp16_t>(in, out, n, ggml_cpu_fp16_to_fp32);
}

}  // namespace quill::ml

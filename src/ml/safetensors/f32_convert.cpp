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

// 16-bit floats in aligned blocks, so that ggml's vector conversion never
// reads a misaligned element.
template <class Half, class Row>
void halves(const std::uint8_t* in, float* out, std::size_t n, Row row) {
    if (reinterpret_cast<std::uintptr_t>(in) % alignof(Half) == 0) {
        row(reinterpret_cast<const Half*>(in), out, static_cast<std::int64_t>(n));
        return;
    }
    constexpr std::size_t k_block = 4096;
    Half buf[k_block];
    for (std::size_t i = 0; i < n; i += k_block) {
        const std::size_t m = std::min(k_block, n - i);
        std::memcpy(buf, in + i * sizeof(Half), m * sizeof(Half));
        row(buf, out + i, static_cast<std::int64_t>(m));
    }
}

#if defined(__x86_64__)
// F16 with the F16C conversion and streaming stores; the values are the
// hardware's, as ggml's own F16C conversion gives them.
__attribute__((target("avx,f16c"))) void f16_streaming(const std::uint8_t* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(out + i) % 32 != 0; ++i)
        out[i] = _cvtsh_ss(load<std::uint16_t>(in + 2 * i));
    for (; i + 8 <= n; i += 8)
        _mm256_stream_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i))));
    _mm_sfence();
    for (; i < n; ++i) out[i] = _cvtsh_ss(load<std::uint16_t>(in + 2 * i));
}

bool has_f16c() {
    // F16C from CPUID itself: not every compiler knows the feature's name.
    static const bool yes = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __builtin_cpu_supports("avx") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
    }();
    return yes;
}
#else
bool has_f16c() { return false; }
void f16_streaming(const std::uint8_t*, float*, std::size_t) {}
#endif

template <class T>
void each(const std::uint8_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<T>(in + i * sizeof(T)));
}

}  // namespace

void widen_to_f32(Dtype dtype, const std::uint8_t* in, float* out, std::size_t n, F32Stores stores) {
    // ggml's CPU conversions finish a row through a table that its CPU
    // backend fills on initialisation.
    if (n == 0) return;  // empty tensors may come with null pointers
    static std::once_flag cpu_tables;
    std::call_once(cpu_tables, [] { ggml_cpu_init(); });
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
            if (stores == F32Stores::streaming && has_f16c()) return f16_streaming(in, out, n);
            return halves<ggml_fp16_t>(in, out, n, ggml_cpu_fp16_to_fp32);
        case Dtype::BF16: return halves<ggml_bf16_t>(in, out, n, ggml_cpu_bf16_to_fp32);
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

}  // namespace quill::ml

#include "codec_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/panic.hpp"

// The row kernels are compiled for AVX-512, AVX2 with FMA and the baseline,
// and the loader picks the best the CPU has once.
#if defined(__x86_64__)
#define QUILL_CODEC_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QUILL_CODEC_CLONES
#endif

// The vector helpers are always inlined, so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quill::local_tts::codec {
namespace {

constexpr int k_lanes = 16;
using Vec = float __attribute__((vector_size(k_lanes * sizeof(float))));
using VecInt = std::int32_t __attribute__((vector_size(k_lanes * sizeof(float))));

[[gnu::always_inline]] inline Vec load(const float* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline Vec splat(float f) { return Vec{} + f; }
[[gnu::always_inline]] inline Vec load_part(const float* p, int n) {
    Vec v{};
    std::memcpy(&v, p, static_cast<std::size_t>(n) * sizeof(float));
    return v;
}
[[gnu::always_inline]] inline void store_part(float* p, Vec v, int n) {
    std::memcpy(p, &v, static_cast<std::size_t>(n) * sizeof(float));
}

// Arguments up to this size reduce to [-pi/4, pi/4] with the three-part
// constant below to within a rounding; a row holding a larger one is done
// again with the C library's sine.
constexpr float k_reduced_exactly = 8192.0f;

// sin²(x): x less the nearest multiple n of pi/2, then sin² or cos² of the
// remainder (the sign of either does not matter once squared), with the
// minimax polynomials of the single-precision Cephes sine and cosine.
// `largest` gathers |x| for the caller's range check.
[[gnu::always_inline]] inline Vec sin_squared(Vec x, Vec& largest) {
    const Vec magnitude = x < splat(0.0f) ? -x : x;
    largest = magnitude > largest ? magnitude : largest;
    const Vec round = splat(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
    const Vec n = (x * 0.636619772367581343f + round) - round;
    Vec r = x - n * 1.5703125f;
    r = r - n * 4.837512969970703125e-4f;
    r = r - n * 7.54978995489188216e-8f;
    const Vec r2 = r * r;
    const Vec sine = r + r * r2 * (-1.6666654611e-1f + r2 * (8.3321608736e-3f + r2 * -1.9515295891e-4f));
    const Vec cosine =
        1.0f - 0.5f * r2 + r2 * r2 * (4.166664568298827e-2f + r2 * (-1.388731625493765e-3f + r2 * 2.443315711809948e-5f));
    const VecInt odd = __builtin_convertvector(n, VecInt) & 1;
    const Vec v = odd != 0 ? cosine : sine;
    return v * v;
}

bool beyond_exact_range(Vec largest) {
    for (int i = 0; i < k_lanes; ++i)
        if (largest[i] > k_reduced_exactly) return true;
    return false;
}

// y = x + inv sin²(alpha x) over one row of n channels.
QUILL_CODEC_CLONES void snake_row(const float* x, const float* alpha, const float* inv, float* y, int n) {
    Vec largest{};
    int c = 0;
    for (; c + k_lanes <= n; c += k_lanes) {
        const Vec v = load(x + c);
        store(y + c, v + load(inv + c) * sin_squared(load(alpha + c) * v, largest));
    }
    if (c < n) {
        const int m = n - c;
        const Vec v = load_part(x + c, m);
        store_part(y + c, v + load_part(inv + c, m) * sin_squared(load_part(alpha + c, m) * v, largest), m);
    }
    if (!beyond_exact_range(largest)) return;
    for (int i = 0; i < n; ++i) {
        const float s = std::sin(alpha[i] * x[i]);
        y[i] = x[i] + inv[i] * (s * s);
    }
}

QUILL_CODEC_CLONES float dot(const float* a, const float* b, int n) {
    Vec s0{}, s1{};
    int i = 0;
    for (; i + 2 * k_lanes <= n; i += 2 * k_lanes) {
        s0 += load(a + i) * load(b + i);
        s1 += load(a + i + k_lanes) * load(b + i + k_lanes);
    }
    for (; i + k_lanes <= n; i += k_lanes) s0 += load(a + i) * load(b + i);
    if (i < n) s1 += load_part(a + i, n - i) * load_part(b + i, n - i);
    const Vec s = s0 + s1;
    float total = 0;
    for (int l = 0; l < k_lanes; ++l) total += s[l];
    return total;
}

// The rows [first, end) of `rows` that thread `ith` of `nth` computes.
struct Share {
    std::int64_t first, end;
};
Share share(int ith, int nth, std::int64_t rows) { return {rows * ith / nth, rows * (ith + 1) / nth}; }

const float* row_of(const ggml_tensor* t, std::int64_t i) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1]);
}
float* row_of(ggml_tensor* t, std::int64_t i) { return reinterpret_cast<float*>(static_cast<char*>(t->data) + i * t->nb[1]); }
const float* values(const ggml_tensor* t) { return static_cast<const float*>(t->data); }

void snake_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int channels = static_cast<int>(x->ne[0]);
    const auto [first, end] = share(ith, nth, x->ne[1]);
    for (std::int64_t t = first; t < end; ++t)
        snake_row(row_of(x, t), values(dst->src[1]), values(dst->src[2]), row_of(dst, t), channels);
}

void tanh_conv_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const float* w = values(dst->src[1]);
    const float bias = values(dst->src[2])[0];
    const std::int64_t channels = x->ne[0], length = x->ne[1];
    const std::int64_t taps = dst->src[1]->ne[0] / channels, pad = taps / 2;
    float* out = static_cast<float*>(dst->data);
    const auto [first, end] = share(ith, nth, length);
    for (std::int64_t t = first; t < end; ++t) {
        // The taps that land inside x; their rows are contiguous.
        const std::int64_t k0 = std::max<std::int64_t>(0, pad - t);
        const std::int64_t k1 = std::min<std::int64_t>(taps, length - t + pad);
        const float sum = dot(w + k0 * channels, row_of(x, t - pad + k0), static_cast<int>((k1 - k0) * channels));
        out[t] = std::tanh(bias + sum);
    }
}

void require(bool ok, const char* what) {
    if (!ok) panic(std::string("codec node: ") + what);
}
bool dense_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t); }
bool channel_vector(const ggml_tensor* t, std::int64_t channels) {
    return t && dense_f32(t) && ggml_nelements(t) == channels;
}

}  // namespace

ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, const Snake& s) {
    require(dense_f32(x) && ggml_n_dims(x) <= 2, "snake of a tensor that is not [C, L]");
    require(channel_vector(s.alpha, x->ne[0]) && channel_vector(s.inv_alpha, x->ne[0]), "snake with other channels");
    ggml_tensor* args[] = {x, s.alpha, s.inv_alpha};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, 3, snake_node, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* tanh_conv_to_mono(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* bias) {
    require(dense_f32(x) && ggml_n_dims(x) <= 2, "convolution of a tensor that is not [C, L]");
    require(dense_f32(w) && ggml_nelements(w) % x->ne[0] == 0 && (ggml_nelements(w) / x->ne[0]) % 2 == 1,
            "convolution weights that are not an odd number of taps over the channels");
    require(channel_vector(bias, 1), "convolution bias that is not one value");
    ggml_tensor* args[] = {x, w, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], 1, 1, 1, args, 3, tanh_conv_node, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace quill::local_tts::codec

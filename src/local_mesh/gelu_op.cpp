/*
 * Adds erf-based GELU nodes to a ggml graph, plain or gated, computed by vector kernels where the
 * processor has them and by scalar loops elsewhere. Building a node computes nothing: ggml calls
 * the row callback later, on each compute thread, and the callback takes its own block of rows
 * from the thread index. The callbacks step through memory by row width and ignore ggml's strides,
 * so the builders must hand them contiguous 32-bit floats.
 */
#include "gelu_op.hpp"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "cpu_features.hpp"
#include "gelu_kernel.hpp"

namespace quill::local_mesh {
namespace {

using Unary = void (*)(const float* x, float* y, std::size_t n);
using Gated = void (*)(const float* a, const float* b, float* y, std::size_t n);

// The constant is 1/sqrt(2), which makes this x times the normal distribution's cumulative
// probability: x = 1 gives about 0.841.
float gelu_one(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

void gelu_plain(const float* x, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = gelu_one(x[i]);
}

void gated_plain(const float* a, const float* b, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = a[i] * gelu_one(b[i]);
}

Unary unary_kernel() {
    // Chosen once; initialisation of a function-local static is thread-safe, which matters because
    // the compute threads call this concurrently.
    static const Unary k = cpu_has_avx512() ? gelu_kernel::gelu_avx512
                           : cpu_has_avx2() ? gelu_kernel::gelu_avx2
                                            : gelu_plain;
    return k;
}

Gated gated_kernel() {
    static const Gated k = cpu_has_avx512() ? gelu_kernel::gated_gelu_avx512
                           : cpu_has_avx2() ? gelu_kernel::gated_gelu_avx2
                                            : gated_plain;
    return k;
}

// Rows [first, last) of `rows` for thread ith of nth.
std::pair<std::int64_t, std::int64_t> share(std::int64_t rows, int ith, int nth) {
    // Rounded up so that no row is left over. With 5 rows and 4 threads per is 2, giving [0,2),
    // [2,4), [4,5) and an empty [5,5); the clamps to rows keep late threads in range.
    const std::int64_t per = (rows + nth - 1) / nth;
    const std::int64_t first = std::min(rows, per * ith);
    return {first, std::min(rows, first + per)};
}

void run_unary(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const std::int64_t width = dst->ne[0];
    const auto [first, last] = share(ggml_nrows(dst), ith, nth);
    const Unary k = unary_kernel();
    for (std::int64_t r = first; r < last; ++r)
        k(static_cast<const float*>(x->data) + r * width, static_cast<float*>(dst->data) + r * width,
          static_cast<std::size_t>(width));
}

void run_gated(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* gate = dst->src[0];
    const std::int64_t width = dst->ne[0];
    const auto [first, last] = share(ggml_nrows(dst), ith, nth);
    const Gated k = gated_kernel();
    for (std::int64_t r = first; r < last; ++r) {
        // A source row is twice the output width: the first half multiplies, the second goes
        // through GELU.
        const float* a = static_cast<const float*>(gate->data) + r * 2 * width;
        k(a, a + width, static_cast<float*>(dst->data) + r * width, static_cast<std::size_t>(width));
    }
}

}  // namespace

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
    if (x->type != GGML_TYPE_F32) return ggml_gelu_erf(ctx, x);
    // A view or permuted tensor is packed first, since run_unary finds row r at r * width.
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, run_unary,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* gated_gelu(ggml_context* ctx, ggml_tensor* gate) {
    if (!ggml_is_contiguous(gate)) gate = ggml_cont(ctx, gate);
    const std::int64_t f = gate->ne[0] / 2;
    if (gate->type != GGML_TYPE_F32 || gate->ne[0] % 2 != 0) {
        auto half = [&](std::size_t offset) {
            // Each half keeps the full row's stride, so the view has gaps between rows and is
            // copied to close them.
            return ggml_cont(ctx, ggml_view_4d(ctx, gate, f, gate->ne[1], gate->ne[2], gate->ne[3], gate->nb[1],
                                               gate->nb[2], gate->nb[3], offset));
        };
        return ggml_mul(ctx, half(0), ggml_gelu_erf(ctx, half(static_cast<std::size_t>(f) * gate->nb[0])));
    }
    ggml_tensor* args[] = {gate};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, f, gate->ne[1], gate->ne[2], gate->ne[3], args, 1,
                          run_gated, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace quill::local_mesh

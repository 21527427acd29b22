// The GELU kernels' body, built by each kernel source for its instruction
// set (QUILL_VECTOR_LANES as for vector_math.hpp). The last partial vector
// goes through a zero-padded copy, so nothing past n is read or written.
#pragma once

#include <cstddef>

#include "gelu_kernel.hpp"
#include "vector_math.hpp"

namespace quill::local_mesh::gelu_kernel {
namespace {

using namespace vector_math;

// The n % k_lanes floats at the end of `from`, in a vector padded with zeros.
[[gnu::always_inline]] inline Vec load_tail(const float* from, std::size_t n) {
    float buffer[k_lanes] = {};
    for (std::size_t i = 0; i < n; ++i) buffer[i] = from[i];
    return load(buffer);
}

[[gnu::always_inline]] inline void store_tail(float* to, Vec v, std::size_t n) {
    float buffer[k_lanes];
    store(buffer, v);
    for (std::size_t i = 0; i < n; ++i) to[i] = buffer[i];
}

void gelu_rows(const float* x, float* y, std::size_t n) {
    std::size_t i = 0;
    for (; i + k_lanes <= n; i += k_lanes) store(y + i, gelu_vec(load(x + i)));
    if (i < n) store_tail(y + i, gelu_vec(load_tail(x + i, n - i)), n - i);
}

void gated_gelu_rows(const float* a, const float* b, float* y, std::size_t n) {
    std::size_t i = 0;
    for (; i + k_lanes <= n; i += k_lanes) store(y + i, load(a + i) * gelu_vec(load(b + i)));
    if (i < n) store_tail(y + i, load_tail(a + i, n - i) * gelu_vec(load_tail(b + i, n - i)), n - i);
}

}  // namespace
}  // namespace quill::local_mesh::gelu_kernel

// GELU on the erf, in vectors: the encoder's feed-forward activations
// (ggml's own takes the C library's erff one float at a time). Plain
// declarations only, for the same reason as field_kernel.hpp.
#pragma once

#include <cstddef>

namespace quill::local_mesh::gelu_kernel {

// y[i] = gelu(x[i]) for n floats (x and y may be the same).
void gelu_avx512(const float* x, float* y, std::size_t n);
void gelu_avx2(const float* x, float* y, std::size_t n);

// y[i] = a[i] gelu(b[i]) for n floats.
void gated_gelu_avx512(const float* a, const float* b, float* y, std::size_t n);
void gated_gelu_avx2(const float* a, const float* b, float* y, std::size_t n);

}  // namespace quill::local_mesh::gelu_kernel

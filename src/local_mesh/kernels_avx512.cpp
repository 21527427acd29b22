// The vector kernels on AVX-512: 16 floats a vector; the field kernel in
// blocks of 6 points by 4 vectors (24 of the 32 registers accumulate).
#define QUILL_VECTOR_LANES 16
#define QUILL_FIELD_POINTS 6
#define QUILL_FIELD_VECTORS 4
#include "field_kernel_body.hpp"
#include "gelu_kernel_body.hpp"

namespace quill::local_mesh {

void field_kernel::run_avx512(const Plan& plan, const float* points, std::size_t count, float* density,
                             float* colour, float* scratch) {
    run_points(plan, points, count, density, colour, scratch);
}

void field_kernel::silu_avx512(float* x, std::size_t count) { silu_rows(x, count); }

void gelu_kernel::gelu_avx512(const float* x, float* y, std::size_t n) { gelu_rows(x, y, n); }

void gelu_kernel::gated_gelu_avx512(const float* a, const float* b, float* y, std::size_t n) {
    gated_gelu_rows(a, b, y, n);
}

}  // namespace quill::local_mesh

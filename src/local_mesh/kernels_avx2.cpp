// The vector kernels on AVX2 with FMA: 8 floats a vector; the field kernel in blocks
// of 3 points by 3 vectors (9 of the 16 registers accumulate).
#define QUILL_VECTOR_LANES 8
#define QUILL_FIELD_POINTS 3
#define QUILL_FIELD_VECTORS 3
#include "field_kernel_body.hpp"
#include "gelu_kernel_body.hpp"

namespace quill::local_mesh {

void field_kernel::run_avx2(const Plan& plan, const float* points, std::size_t count, float* density,
                           float* colour, float* scratch) {
    run_points(plan, points, count, density, colour, scratch);
}

void field_kernel::silu_avx2(float* x, std::size_t count) { silu_rows(x, count); }

void gelu_kernel::gelu_avx2(const float* x, float* y, std::size_t n) { gelu_rows(x, y, n); }

void gelu_kernel::gated_gelu_avx2(const float* a, const float* b, float* y, std::size_t n) {
    gated_gelu_rows(a, b, y, n);
}

}  // namespace quill::local_mesh

// The fused field kernel on AVX-512: 16 floats a vector, blocks of 6 points
// by 4 vectors (24 of the 32 registers accumulate).
#define QUILL_FIELD_LANES 16
#define QUILL_FIELD_POINTS 6
#define QUILL_FIELD_VECTORS 4
#include "field_kernel_body.hpp"

namespace quill::local_mesh::field_kernel {

void run_avx512(const Plan& plan, const float* points, std::size_t count, float* density, float* colour,
                float* scratch) {
    run_points(plan, points, count, density, colour, scratch);
}

void silu_avx512(float* x, std::size_t count) { silu_rows(x, count); }

}  // namespace quill::local_mesh::field_kernel

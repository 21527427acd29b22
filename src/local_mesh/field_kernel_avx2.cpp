// The fused field kernel on AVX2 with FMA: 8 floats a vector, blocks of 3
// points by 3 vectors (9 of the 16 registers accumulate).
#define QUILL_FIELD_LANES 8
#define QUILL_FIELD_POINTS 3
#define QUILL_FIELD_VECTORS 3
#include "field_kernel_body.hpp"

namespace quill::local_mesh::field_kernel {

void run_avx2(const Plan& plan, const float* points, std::size_t count, float* density, float* colour,
              float* scratch) {
    run_points(plan, points, count, density, colour, scratch);
}

void silu_avx2(float* x, std::size_t count) { silu_rows(x, count); }

}  // namespace quill::local_mesh::field_kernel

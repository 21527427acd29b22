// Widening of stored values to 32-bit floats, shared by the tensor views and
// the copy into ggml tensors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ml/safetensors.hpp"

namespace quill::ml {

// Converts `n` little-endian values of `dtype` at `in` (any alignment) to
// floats at `out`.
void widen_to_f32(Dtype dtype, const std::uint8_t* in, float* out, std::size_t n);

}  // namespace quill::ml

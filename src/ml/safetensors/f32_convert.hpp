// Widening of stored values to 32-bit floats, shared by the tensor views and
// the copy into ggml tensors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ml/safetensors.hpp"

namespace quill::ml {

// How the floats are stored: through the cache, or around it (for an
// output much larger than the cache, whose lines would otherwise each be
// read before they are written and push out the input).
enum class F32Stores { cached, streaming };

// Converts `n` little-endian values of `dtype` at `in` (any alignment) to
// floats at `out`. Streaming stores are used for F16 on processors with
// F16C (the values are the same either way); other dtypes go through the
// cache. The input and output must not overlap.
void widen_to_f32(Dtype dtype, const std::uint8_t* in, float* out, std::size_t n,
                  F32Stores stores = F32Stores::cached);

// Widens `n` F16 values that lie in the upper half of `out`'s bytes (from
// byte 2n on) to the floats of `out`, each group of values read before its
// floats overwrite it; the stores go through the cache.
void widen_f16_in_place(float* out, std::size_t n);

}  // namespace quill::ml

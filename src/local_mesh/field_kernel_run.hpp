// Running a fused field kernel: the decoder's weights packed for it once
// per call, and the points shared out among ggml's compute threads.
#pragma once

#include <optional>
#include <span>

#include "core/result.hpp"
#include "field_decoder.hpp"
#include "field_kernel.hpp"

namespace quill::local_mesh {

// The kernel of `path` this processor can run (fastest: the widest), or none
// (and none for FieldPath::graph).
field_kernel::Kernel fused_kernel(FieldPath path);

// Whether every layer of `layers` fits the kernels (at most 1024 wide).
bool fits_fused_kernel(const DecoderLayers& layers);

// decode_field on `kernel`, for layers that fit it.
Result<FieldValues> decode_by_kernel(const DecoderLayers& layers, const PlaneTables& planes,
                                     std::span<const float> points, field_kernel::Kernel kernel,
                                     ComputeWorkspace& workspace);

}  // namespace quill::local_mesh

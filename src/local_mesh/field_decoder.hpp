// The field decoder over given weights, by the ggml graph or a fused
// kernel (query_field's two paths, apart from the engine so that tests can
// run them on decoders of any width).
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "ggml_graph.hpp"
#include "local_mesh/mesh_engine.hpp"

struct ggml_tensor;

namespace quill::local_mesh {

// The ten layers (weight, bias): 32-bit float tensors, each weight of ggml
// shape [inputs, outputs], the first taking 120 inputs and the last giving
// 4 outputs, each taking what the one before gives.
using DecoderLayers = std::vector<std::pair<ggml_tensor*, ggml_tensor*>>;

// The engine's decoder, or the first missing or misshapen weight.
Result<DecoderLayers> decoder_layers(const MeshEngine& engine);

// Density and colour at N points (N x 3) on `path`; fails when this
// processor cannot run the kernel asked for. FieldPath::fastest takes the
// graph where no kernel fits (no AVX2, or a layer wider than 1024).
Result<FieldValues> decode_field(const DecoderLayers& layers, const PlaneTables& planes,
                                 std::span<const float> points, FieldPath path, ComputeWorkspace& workspace);

}  // namespace quill::local_mesh

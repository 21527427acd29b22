// Our CPU kernels (direct_conv.hpp, group_norm_kernel.hpp,
// attention_kernel.hpp) as nodes of a ggml graph: custom operations that
// ggml's threads run, each thread its share. The callers check that the
// processor and the shapes suit them (direct_conv_node_fits,
// group_norm_node_fits, attention_node_fits) and build ggml's own operations
// otherwise.
#pragma once

#include "direct_conv.hpp"
#include "ggml.h"

namespace quill::local_image::nodes {

// The geometry of x ([W, H, IC, N]) convolved by `kernel` ([K, K, IC, OC]).
kernels::ConvGeometry conv_geometry(const ggml_tensor* x, const ggml_tensor* kernel, int padding, bool upsampled);

// True when the direct kernel runs `g` here, on a 32-bit picture, with a
// kernel of 32- or 16-bit floats and 32-bit extras (or none), on pictures
// at least a strip wide, or read a plane at a time (direct_conv_reads_planes)
// with a 32-bit kernel: on other narrow ones most of each strip would be
// masked off, and im2col's matrix product is faster.
bool direct_conv_node_fits(const kernels::ConvGeometry& g, const ggml_tensor* x, const ggml_tensor* kernel,
                           const ggml_tensor* bias, const ggml_tensor* addend);

// The convolution `g` of x by `kernel` ([K, K, IC, OC]) plus `bias` ([OC],
// or [OC, N]: a row per batch item) and `addend` (the output's shape), each
// null when absent: a node that packs the kernel and one that convolves
// (after one that adds the zero rows, for a picture read a plane at a time).
ggml_tensor* direct_conv_node(ggml_context* ctx, const kernels::ConvGeometry& g, ggml_tensor* x, ggml_tensor* kernel,
                              ggml_tensor* bias, ggml_tensor* addend);

// True when the fused group norm runs here on x with those scale and shift.
bool group_norm_node_fits(const ggml_tensor* x, const ggml_tensor* scale, const ggml_tensor* shift, int groups);

// Group norm of x ([W, H, C, N]) with the per-channel scale and shift, then
// SiLU when asked.
ggml_tensor* group_norm_node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift, int groups,
                             float eps, bool silu);

// True when the attention kernel runs here on q ([D, NQ, B]), k and v
// ([D, NK, B]) of 32-bit floats split into `heads` heads.
bool attention_node_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, int heads);

// softmax(q kᵀ · scale) v per head, [D, NQ, B]: a node that transposes the
// keys of each head and one that attends.
ggml_tensor* attention_node(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads, float scale);

// ggml_cont copies even a contiguous tensor; this does not.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t);

}  // namespace quill::local_image::nodes

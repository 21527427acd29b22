// The layers the picture networks are made of, as ggml graph pieces.
// Pictures are [width, height, channels, batch] (the reverse of the
// published NCHW order); token sequences are [features, tokens, batch].
#pragma once

#include <string>

#include "ggml.h"
#include "local_image/network_weights.hpp"

namespace quill::local_image::ops {

// x W^T + b for the published linear layer `name` (bias when the file has one).
ggml_tensor* linear(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x);

// Layer norm over the features with weight and bias.
ggml_tensor* layer_norm(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                        float eps);

// Group norm over each picture's channel groups with weight and bias, and
// the same followed by SiLU; one pass where the processor has the kernel.
ggml_tensor* group_norm(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                        int groups, float eps);
ggml_tensor* group_norm_silu(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                             int groups, float eps);

// A 2-D convolution of square kernel with its bias, in 32-bit floats (a
// 16-bit kernel is widened). Stride-1 convolutions of 1x1 and 3x3 kernels
// run the direct kernel where the processor has it, the others im2col and a
// matrix product.
ggml_tensor* conv2d(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                    int stride, int padding);

// For tests: with false, the graphs take ggml's own operations only
// (im2col and a matrix product for every convolution, group norm then
// scale, shift and SiLU, attention through the whole score matrix), the
// way our kernels are checked against.
void use_direct_kernels(bool on);

// Multi-head scaled dot-product attention of q [D, Nq, B] over k, v
// [D, Nk, B]; with `causal` each query sees itself and earlier keys only.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads, bool causal);

// Exact (erf) GELU and x * sigmoid(1.702 x).
ggml_tensor* gelu(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* quick_gelu(ggml_context* ctx, ggml_tensor* x);

// [W, H, C, B] <-> [C, W*H, B].
ggml_tensor* to_tokens(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* to_picture(ggml_context* ctx, ggml_tensor* tokens, std::int64_t width, std::int64_t height);

}  // namespace quill::local_image::ops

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

// What a convolution adds to its output besides its bias, each when not
// null: `channel_shift`, one value per output channel and batch item
// ([OC, N], such as a time embedding), and `addend`, of the output's shape
// (a residual).
struct ConvExtras {
    ggml_tensor* channel_shift = nullptr;
    ggml_tensor* addend = nullptr;
};

// A 2-D convolution of square kernel with its bias and extras, in 32-bit
// floats (a 16-bit kernel is widened). Stride-1 convolutions of 1x1 and
// 3x3 kernels run the direct kernel where the processor has it, the
// extras folded into its sums; the others im2col and a matrix product.
ggml_tensor* conv2d(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                    int stride, int padding, const ConvExtras& extras = {});

// The picture enlarged twice by its nearest values, then a 3x3 convolution
// with padding 1 and its bias: the direct kernel reads the picture as it is
// (never writing the enlarged one out) where it runs.
ggml_tensor* upsample_conv2d(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x);

// The two above on tensors: group norm of x ([W, H, C, N]) with the
// per-channel scale and shift, then SiLU when asked; and the convolution of
// x by `kernel` ([K, K, IC, OC]) with `bias` ([OC], or null), on x enlarged
// twice by its nearest values first when `upsampled` (a 3x3 kernel with
// padding 1 only).
ggml_tensor* normalize_groups(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift, int groups,
                              float eps, bool silu);
ggml_tensor* convolve(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride,
                      int padding, bool upsampled, const ConvExtras& extras);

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

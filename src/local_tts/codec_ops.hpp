// The DAC codec's layers as ggml graph nodes, on activations laid out
// channel-innermost ([C, L]: one contiguous row of C channels per time
// step), so that a 1-wide convolution is one matrix product and a wider
// one is a product over the rows of its window. The element-wise work
// around the products (Snake, biases, the residual sums, the window
// columns) runs in custom nodes that do it in one pass over the data, on
// all of the graph's threads, with a vectorized sine.
//
// Every node reads 32-bit float tensors whose rows are contiguous; the
// shapes are checked when the node is built (a misshapen call is a
// programming fault and aborts). The nodes hold no state: a graph may be
// computed any number of times.
#pragma once

#include "ggml.h"

namespace quill::local_tts::codec {

// Snake: x + sin²(alpha x) / alpha, per channel.
struct Snake {
    ggml_tensor* alpha = nullptr;      // [C]
    ggml_tensor* inv_alpha = nullptr;  // [C]: 1 / (alpha + 1e-9)
};

// Snake of x [C, L] (of x + bias when `bias` [C] is given).
ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, const Snake& s, ggml_tensor* bias = nullptr);

// The window columns of a convolution over x [C, L]: [taps * C, out_len],
// where column t holds, tap after tap, rows t - pad + k * dilation of x
// (after Snake when `s` is given; zeros outside x), and
// out_len = L + 2 * pad - (taps - 1) * dilation. A matrix product of
// weights [taps * C, out] with it is the convolution [out, out_len].
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* x, const Snake* s, int taps, int dilation, int pad);

// x + y + bias, x and y [C, L], bias [C].
ggml_tensor* residual_sum(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias);

// tanh of the one-channel convolution of x [C, L] with w [taps * C] (tap
// after tap, channel innermost) and bias [1], padded to keep the length:
// [L].
ggml_tensor* tanh_conv_to_mono(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* bias);

}  // namespace quill::local_tts::codec

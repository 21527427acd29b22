// The DAC codec's element-wise layers as ggml graph nodes, on activations
// laid out channel-innermost ([C, L]: one contiguous row of C channels per
// time step, as codec::conv reads and writes them): Snake with a
// vectorized sine, and the closing one-channel convolution and tanh. Each
// runs in one pass over the data on all of the graph's threads.
//
// Every node reads 32-bit float tensors whose rows are contiguous; the
// shapes are checked when the node is built (a misshapen call is a
// programming fault and panics). The nodes hold no state: a graph may be
// computed any number of times.
#pragma once

#include "ggml.h"

namespace quill::local_tts::codec {

// Snake: x + sin²(alpha x) / alpha, per channel.
struct Snake {
    ggml_tensor* alpha = nullptr;      // [C]
    ggml_tensor* inv_alpha = nullptr;  // [C]: 1 / (alpha + 1e-9)
};

// Snake of x [C, L].
ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, const Snake& s);

// tanh of the one-channel convolution of x [C, L] with w [taps * C] (tap
// after tap, channel innermost) and bias [1], padded to keep the length:
// [L].
ggml_tensor* tanh_conv_to_mono(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* bias);

}  // namespace quill::local_tts::codec

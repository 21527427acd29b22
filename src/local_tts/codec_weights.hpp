// The codec's convolution weights as the model file holds them, weight-
// normed (a direction v and a gain g for each slice along the first stored
// dimension: weight = g v / |v|), folded into one weight once at load and
// laid out for the codec's nodes (codec_ops.hpp).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quill::local_tts::codec {

// A convolution's v [out, in, taps] and g [out] as [out][taps][in]: each
// output's row of weights in the order of the window columns.
std::vector<float> conv_weights(std::span<const float> v, std::span<const float> g, std::size_t in, std::size_t taps);

// A transposed convolution's v [in, out, 2 stride] and g [in] as
// [stride * out][2 * in]: row r * out + o (output phase r of channel o)
// holds tap r + stride over the earlier input step, then tap r over the
// later one.
std::vector<float> transposed_conv_weights(std::span<const float> v, std::span<const float> g, std::size_t out,
                                           std::size_t stride);

}  // namespace quill::local_tts::codec

/*
 * Turns weight-normed convolution weights into plain matrices that can be multiplied directly.
 * Both entry points copy v, let fold_norm scale the copy slice by slice, then permute it into a
 * new vector, so the caller's spans stay untouched. The sizes must fit: v holds g.size() equal
 * slices, each as long as the remaining dimensions multiplied together.
 */
#include "codec_weights.hpp"

#include <cmath>

namespace quill::local_tts::codec {
namespace {

// g v / |v| over each of the g.size() slices of v, in place.
void fold_norm(std::vector<float>& v, std::span<const float> g) {
    const std::size_t per = v.size() / g.size();
    for (std::size_t s = 0; s < g.size(); ++s) {
        float* slice = v.data() + s * per;
        double sum = 0;
        for (std::size_t i = 0; i < per; ++i) sum += static_cast<double>(slice[i]) * slice[i];
        const float scale = static_cast<float>(g[s] / std::sqrt(sum));
        for (std::size_t i = 0; i < per; ++i) slice[i] *= scale;
    }
}

}  // namespace

std::vector<float> conv_weights(std::span<const float> v, std::span<const float> g, std::size_t in, std::size_t taps) {
    std::vector<float> w(v.begin(), v.end());
    fold_norm(w, g);
    std::vector<float> out(w.size());
    for (std::size_t o = 0; o < g.size(); ++o)
        for (std::size_t c = 0; c < in; ++c)
            for (std::size_t k = 0; k < taps; ++k) out[(o * taps + k) * in + c] = w[(o * in + c) * taps + k];
    return out;
}

std::vector<float> transposed_conv_weights(std::span<const float> v, std::span<const float> g, std::size_t out,
                                           std::size_t stride) {
    std::vector<float> w(v.begin(), v.end());
    fold_norm(w, g);
    const std::size_t in = g.size(), taps = 2 * stride;
    std::vector<float> laid(w.size());
    for (std::size_t i = 0; i < in; ++i)
        for (std::size_t o = 0; o < out; ++o)
            for (std::size_t r = 0; r < stride; ++r) {
                // With stride 2 and one channel each way, taps w0..w3 give row 0 = [w2, w0] and
                // row 1 = [w3, w1]: an input step reaches its own outputs through the first half
                // of its taps and the next step's outputs through the second.
                const float* tap = w.data() + (i * out + o) * taps;
                float* row = laid.data() + (r * out + o) * 2 * in;
                row[i] = tap[r + stride];
                row[in + i] = tap[r];
            }
    return laid;
}

}  // namespace quill::local_tts::codec

/*
 * Resizes interleaved pixels by separable filtering. resample_taps works out, for each output
 * column and row, the first source pixel and the weights to sum; the picture is then filtered
 * horizontally into a float buffer of target width and source height, and vertically from there
 * into the result. resize_f32 checks its arguments and returns the sums as they are, while
 * resize_picture works on 8-bit pixels and rounds only after the second pass, so the intermediate
 * keeps its fractions and its overshoot.
 */
#include "ml/resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/saturating.hpp"

namespace quill::ml {
namespace {

// The reach of each kernel in source pixels before any stretching. It has to match where
// filter_kernel falls to zero, because resample_taps evaluates no pixel beyond it.
float radius_of(Filter f) { return f == Filter::triangle ? 1.0f : 2.0f; }

// One pass along one axis: `lines` lines of `n_in` pixels, `stride_in`
// apart element-wise per pixel step `step_in` (and likewise out), each pixel
// `channels` floats or bytes wide.
template <class In>
void pass(const In* in, float* out, const std::vector<Taps>& taps, std::size_t lines, std::size_t line_in,
          std::size_t line_out, std::size_t pixel_in, std::size_t pixel_out, std::uint32_t channels) {
    for (std::size_t l = 0; l < lines; ++l) {
        const In* src = in + l * line_in;
        float* dst = out + l * line_out;
        for (std::size_t o = 0; o < taps.size(); ++o) {
            const Taps& t = taps[o];
            float acc[k_max_resize_channels] = {};
            // t.first counts pixels, not elements, so the same taps serve both directions:
            // pixel_in is the channel count along a row and a whole row's length down a column.
            const In* p = src + t.first * pixel_in;
            for (float w : t.weights) {
                for (std::uint32_t c = 0; c < channels; ++c) acc[c] += w * static_cast<float>(p[c]);
                p += pixel_in;
            }
            for (std::uint32_t c = 0; c < channels; ++c) dst[o * pixel_out + c] = acc[c];
        }
    }
}

}  // namespace

float filter_kernel(Filter filter, float x) {
    const float a = std::fabs(x);
    if (filter == Filter::triangle) return std::max(0.0f, 1.0f - a);
    // Cubic convolution with B = 0, C = 0.5.
    if (a < 1.0f) return (1.5f * a - 2.5f) * a * a + 1.0f;
    // Meets the branch above at a = 1, where both give 0, and ends at 0 for a = 2. Between them
    // the weight is negative (-0.0625 at 1.5), so a sum can leave the range of its source pixels.
    if (a < 2.0f) return ((-0.5f * a + 2.5f) * a - 4.0f) * a + 2.0f;
    return 0.0f;
}

// Maps each output pixel's centre into the source and weighs the pixels around it. Shrinking 4 to
// 2 with the triangle, output 0 has centre 1 and support 2, so it takes pixels 0 to 2 with weights
// 0.75, 0.75 and 0.25, normalised to 3/7, 3/7 and 1/7. If either size is 0, the entries come back
// without weights.
std::vector<Taps> resample_taps(std::uint32_t source_size, std::uint32_t target_size, Filter filter) {
    std::vector<Taps> taps(target_size);
    if (source_size == 0 || target_size == 0) return taps;
    const double scale = static_cast<double>(source_size) / target_size;
    // Shrinking widens the kernel by the scale so that no source pixel is skipped; enlarging keeps
    // it at its own width.
    const double s = std::max(scale, 1.0);
    const double support = radius_of(filter) * s;
    for (std::uint32_t i = 0; i < target_size; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto first = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
        const auto end = static_cast<std::int64_t>(
            std::min<double>(source_size, std::ceil(centre + support)));
        Taps& t = taps[i];
        t.first = static_cast<std::uint32_t>(first);
        double sum = 0;
        for (std::int64_t j = first; j < end; ++j) {
            const float w = filter_kernel(filter, static_cast<float>((j + 0.5 - centre) / s));
            t.weights.push_back(w);
            sum += w;
        }
        // Near the borders part of the kernel falls outside the source, so the weights are scaled
        // to sum to 1; otherwise the edges would darken.
        if (sum != 0)
            for (float& w : t.weights) w = static_cast<float>(w / sum);
        // Trailing and leading zero weights cost a multiply each; drop them.
        while (!t.weights.empty() && t.weights.back() == 0.0f) t.weights.pop_back();
        std::size_t lead = 0;
        while (lead < t.weights.size() && t.weights[lead] == 0.0f) ++lead;
        t.weights.erase(t.weights.begin(), t.weights.begin() + static_cast<std::ptrdiff_t>(lead));
        // Moves with the dropped leading weights, so that weight k still belongs to pixel first +
        // k.
        t.first += static_cast<std::uint32_t>(lead);
    }
    return taps;
}

Result<std::vector<float>> resize_f32(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t channels, std::uint32_t tw, std::uint32_t th, Filter filter) {
    // pass() sums a pixel in a fixed array of k_max_resize_channels floats.
    if (channels == 0 || channels > k_max_resize_channels)
        return fail("cannot resize pixels of " + std::to_string(channels) + " channels (1 to " +
                    std::to_string(k_max_resize_channels) + ")");
    if (width == 0 || height == 0 || tw == 0 || th == 0) return fail("cannot resize to or from an empty picture");
    const std::uint64_t count = std::uint64_t{width} * height;  // 32 x 32 bits fit
    // Dividing the size, rather than multiplying count by channels, keeps the comparison free of
    // overflow.
    if (pixels.size() % channels != 0 || pixels.size() / channels != count)
        return fail("the pixels are not " + std::to_string(width) + " x " + std::to_string(height) + " x " +
                    std::to_string(channels) + " floats");
    constexpr std::uint64_t most = std::numeric_limits<std::size_t>::max() / sizeof(float);
    // Both buffers are checked, since the intermediate still has the source height and is the
    // larger one when the height shrinks.
    if (saturating_mul(saturating_mul(tw, height), channels) > most ||
        saturating_mul(saturating_mul(tw, th), channels) > most)
        return fail("the resized picture is too large");
    const auto htaps = resample_taps(width, tw, filter);
    const auto vtaps = resample_taps(height, th, filter);
    std::vector<float> mid(std::size_t{tw} * height * channels);
    pass(pixels.data(), mid.data(), htaps, height, std::size_t{width} * channels, std::size_t{tw} * channels,
         channels, channels, channels);
    std::vector<float> out(std::size_t{tw} * th * channels);
    // Vertically, a "line" is one column: pixels are a row apart.
    pass(mid.data(), out.data(), vtaps, tw, channels, channels, std::size_t{tw} * channels,
         std::size_t{tw} * channels, channels);
    return out;
}

Picture resize_picture(const Picture& p, std::uint32_t tw, std::uint32_t th, Filter filter) {
    // A target side of 0 becomes 1, as there is no error to return here. An empty source gives
    // taps without weights, and so a picture of zeros.
    tw = std::max<std::uint32_t>(tw, 1);
    th = std::max<std::uint32_t>(th, 1);
    const std::uint32_t ch = p.channels();
    const auto htaps = resample_taps(p.width, tw, filter);
    const auto vtaps = resample_taps(p.height, th, filter);
    std::vector<float> mid(std::size_t{tw} * p.height * ch);
    pass(p.pixels.data(), mid.data(), htaps, p.height, std::size_t{p.width} * ch, std::size_t{tw} * ch, ch, ch,
         ch);
    Picture out;
    out.width = tw;
    out.height = th;
    out.layout = p.layout;
    out.pixels.resize(std::size_t{tw} * th * ch);
    // Vertical pass row by row, so both the intermediate and the output are
    // walked in memory order.
    const std::size_t row = std::size_t{tw} * ch;
    std::vector<float> acc(row);
    for (std::uint32_t y = 0; y < th; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const Taps& t = vtaps[y];
        const float* src = mid.data() + std::size_t{t.first} * row;
        for (float w : t.weights) {
            for (std::size_t k = 0; k < row; ++k) acc[k] += w * src[k];
            src += row;
        }
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * row;
        // Clamped before narrowing, because cubic overshoot would wrap: a sum of 260.3 rounds to
        // 260 and is stored as 255, not 4.
        for (std::size_t k = 0; k < row; ++k) dst[k] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[k]), 0L, 255L));
    }
    return out;
}

}  // namespace quill::ml

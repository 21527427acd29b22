// Separable resampling with pixel centres at half-integer positions and a
// kernel support that grows with the reduction factor, so that reduced
// pictures are averaged rather than point-sampled.
//
// For an output index i of a side of n pixels made from m: scale = m / n,
// centre = (i + 0.5) x scale, s = max(scale, 1); source pixel j weighs
// K((j + 0.5 - centre) / s) over every j within the kernel's radius x s,
// the weights normalised to sum 1.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ml/picture.hpp"

namespace quill::ml {

enum class Filter {
    triangle,     // K(x) = max(0, 1 - |x|), radius 1
    catmull_rom,  // the cubic with B = 0, C = 0.5, radius 2
};

// The filter's kernel value at x.
float filter_kernel(Filter filter, float x);

// The source pixels and weights of each output index.
struct Taps {
    std::uint32_t first = 0;    // first source index
    std::vector<float> weights; // for first, first + 1, ...
};
std::vector<Taps> resample_taps(std::uint32_t source_size, std::uint32_t target_size, Filter filter);

// The picture at width x height (both at least 1), rounded to the nearest
// byte value and clamped.
Picture resize_picture(const Picture& picture, std::uint32_t width, std::uint32_t height,
                       Filter filter = Filter::catmull_rom);

// The maximum number of channels a pixel may have in resize_f32.
inline constexpr std::uint32_t k_max_resize_channels = 4;

// The same over interleaved 32-bit floats of `channels` channels, neither
// rounded nor clamped. Refuses 0 or more than k_max_resize_channels
// channels, an empty side and `pixels` that are not width x height pixels.
Result<std::vector<float>> resize_f32(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                              std::uint32_t channels, std::uint32_t target_width, std::uint32_t target_height,
                              Filter filter = Filter::catmull_rom);

}  // namespace quill::ml

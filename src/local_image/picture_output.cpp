#include "local_image/picture_output.hpp"

#include <algorithm>
#include <cmath>

#include "ml/picture.hpp"

namespace quill::local_image {
namespace {

std::uint8_t to_byte(float v) {
    float unit = std::clamp(v / 2.0f + 0.5f, 0.0f, 1.0f);
    if (std::isnan(unit)) unit = 0.0f;  // casting NaN would be undefined; a broken decode shows black
    // Truncation, as a float-to-uint8 cast of the scaled values does.
    return static_cast<std::uint8_t>(unit * 255.0f);
}

}  // namespace

Result<std::vector<std::uint8_t>> decoded_to_png(std::span<const float> decoded, std::uint32_t width,
                                                 std::uint32_t height) {
    const std::size_t plane = static_cast<std::size_t>(width) * height;
    if (plane == 0 || decoded.size() != plane * 3) return fail("image buffer size");
    ml::Picture picture{width, height, ml::PixelLayout::rgb8, std::vector<std::uint8_t>(plane * 3)};
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < plane; ++i) picture.pixels[i * 3 + c] = to_byte(decoded[c * plane + i]);
    auto png = ml::encode_png(picture);
    if (!png) return fail("png encode: " + png.error());
    return std::move(*png);
}

}  // namespace quill::local_image

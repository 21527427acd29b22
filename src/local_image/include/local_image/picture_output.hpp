// The VAE's output made a PNG file: (decoded / 2) + 0.5, clamped to 0..1,
// times 255, as 8-bit RGB rows.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace quill::local_image {

// `decoded` holds one picture as 3 planes of height x width floats (red,
// green, blue). The PNG bytes, or "image buffer size" when the values do
// not fill a width x height RGB picture exactly, or "png encode: " and the
// encoder's text.
Result<std::vector<std::uint8_t>> decoded_to_png(std::span<const float> decoded, std::uint32_t width,
                                                 std::uint32_t height);

}  // namespace quill::local_image

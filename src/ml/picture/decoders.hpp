// The per-format decoders behind decode_picture. Each gets bytes already
// recognised as its format and returns a picture in the asked layout, or a
// decode message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ml/picture.hpp"

namespace quill::ml::detail {

Result<Picture> decode_png(std::span<const std::uint8_t> bytes, const DecodeOptions& options);
Result<Picture> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeOptions& options);
Result<Picture> decode_webp(std::span<const std::uint8_t> bytes, const DecodeOptions& options);

// The decoded size of a width x height picture of `channels` bytes a pixel,
// or the refusal of an empty picture or of one above `max_bytes`. Checked
// before the pixel buffer is made.
Result<std::size_t> decoded_size(std::uint64_t width, std::uint64_t height, std::uint32_t channels,
                                 std::uint64_t max_bytes);

// The refusal of a header stating more pixels than a `format` file of
// `bytes` bytes can describe: "a PNG file of N bytes cannot hold a picture
// of W x H pixels".
std::string larger_than_its_data(std::string_view format, std::size_t bytes, std::uint64_t width,
                                 std::uint64_t height);

}  // namespace quill::ml::detail

// Pictures for the engines: decoding PNG, JPEG (CMYK included) and WebP
// (an animation's first frame) recognised by their content, a separable
// resampler, and a PNG encoder.
//
// Decoding checks the decoded size against the caller's byte cap as soon as
// the header gives the dimensions, before any pixel buffer exists, and
// bounds the decoders' own working memory by the same cap. Failures come in
// two kinds, kept apart so callers can prefix them: `read` (the bytes are no
// picture of a known format) and `decode` (a known format whose content
// could not be decoded, is too large, or has no pixels).
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quill::ml {

enum class PictureFormat { png, jpeg, webp };
enum class PixelLayout { rgb8, rgba8 };

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelLayout layout = PixelLayout::rgb8;
    std::vector<std::uint8_t> pixels;  // rows top to bottom, channels interleaved

    std::uint32_t channels() const { return layout == PixelLayout::rgb8 ? 3 : 4; }
};

struct PictureError {
    enum class Stage { read, decode };
    Stage stage;
    std::string message;
};

// The format by the file's first bytes, or none.
std::optional<PictureFormat> sniff_picture_format(std::span<const std::uint8_t> bytes);

struct DecodeOptions {
    PixelLayout layout = PixelLayout::rgb8;  // RGB drops alpha; RGBA adds an opaque one
    std::uint64_t max_bytes = 512ull << 20;  // the largest decoded picture allowed
};

// Decodes a picture file held in memory. A picture with zero width or height
// is a decode failure.
std::expected<Picture, PictureError> decode_picture(std::span<const std::uint8_t> bytes,
                                                    const DecodeOptions& options = {});

// Drops or adds the alpha channel.
Picture to_layout(Picture picture, PixelLayout layout);

// The PNG file of an RGB8 or RGBA8 picture (8 bits a channel, no
// interlacing). Fails on a picture whose pixel count does not match its
// size, or when the encoder does.
Result<std::vector<std::uint8_t>> encode_png(const Picture& picture);

}  // namespace quill::ml

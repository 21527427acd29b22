/*
 * Recognises a picture by its leading bytes, hands it to the matching decoder and converts between
 * RGB and RGBA. decode_picture sniffs first, so unknown content ends as a `read` error and any
 * decoder's failure as a `decode` one. The detail helpers are shared by the decoders, which call
 * them once a header has given the dimensions.
 */
#include <cstring>

#include "decoders.hpp"
#include "ml/picture.hpp"

namespace quill::ml {

namespace detail {

// Zero sides are refused first because height is a divisor below; `channels` must not be 0 either.
// With max_bytes 100, 3 channels and height 5, 100 / 3 / 5 gives 6: width 6 passes (90 bytes) and
// width 7 is refused (105).
Result<std::size_t> decoded_size(std::uint64_t width, std::uint64_t height, std::uint32_t channels,
                                 std::uint64_t max_bytes) {
    if (width == 0 || height == 0)
        return fail("the picture has no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    // width x height x channels <= max_bytes, without overflowing.
    if (width > max_bytes / channels / height)
        return fail("a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels is larger than the limit of " + std::to_string(max_bytes) + " bytes");
    return static_cast<std::size_t>(width * height * channels);
}

std::string larger_than_its_data(std::string_view format, std::size_t bytes, std::uint64_t width,
                                 std::uint64_t height) {
    return "a " + std::string(format) + " file of " + std::to_string(bytes) + " bytes cannot hold a picture of " +
           std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

}  // namespace detail

std::optional<PictureFormat> sniff_picture_format(std::span<const std::uint8_t> b) {
    static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= 8 && std::memcmp(b.data(), png, 8) == 0) return PictureFormat::png;
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return PictureFormat::jpeg;
    // Bytes 4 to 7 hold the RIFF chunk size, which varies by file, so they are not compared.
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
        return PictureFormat::webp;
    return std::nullopt;
}

std::expected<Picture, PictureError> decode_picture(std::span<const std::uint8_t> bytes,
                                                    const DecodeOptions& options) {
    const auto format = sniff_picture_format(bytes);
    if (!format)
        return std::unexpected(
            PictureError{PictureError::Stage::read, "the bytes are not a PNG, JPEG or WebP picture"});
    Result<Picture> r = *format == PictureFormat::png    ? detail::decode_png(bytes, options)
                        : *format == PictureFormat::jpeg ? detail::decode_jpeg(bytes, options)
                                                         : detail::decode_webp(bytes, options);
    if (!r) return std::unexpected(PictureError{PictureError::Stage::decode, std::move(r.error())});
    // The move hands over the pixel buffer instead of copying it into the differently typed
    // result.
    return std::move(*r);
}

Picture to_layout(Picture p, PixelLayout layout) {
    if (p.layout == layout) return p;
    // Widened before multiplying, so the product is not cut to 32 bits. `pixels` must hold n whole
    // pixels, as the loops below do not check its size.
    const std::size_t n = std::size_t{p.width} * p.height;
    std::vector<std::uint8_t> out(n * (layout == PixelLayout::rgb8 ? 3 : 4));
    const std::uint8_t* in = p.pixels.data();
    std::uint8_t* o = out.data();
    // There are two layouts and equal ones returned above, so the source is the other one: two
    // RGBA pixels shrink from 8 bytes to 6, skipping each fourth byte.
    if (layout == PixelLayout::rgb8) {
        for (std::size_t i = 0; i < n; ++i, in += 4, o += 3) std::memcpy(o, in, 3);
    } else {
        for (std::size_t i = 0; i < n; ++i, in += 3, o += 4) {
            std::memcpy(o, in, 3);
            o[3] = 0xFF;
        }
    }
    p.pixels = std::move(out);
    p.layout = layout;
    return p;
}

}  // namespace quill::ml

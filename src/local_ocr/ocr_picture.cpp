/*
 * Decodes a picture's bytes to packed RGB and puts the failing stage, reading or decoding, in
 * front of the error message.
 */
#include "local_ocr/ocr_picture.hpp"

namespace quill::local_ocr {

Result<ml::Picture> read_ocr_picture(std::span<const std::uint8_t> bytes) {
    auto picture = ml::decode_picture(bytes, {.layout = ml::PixelLayout::rgb8});
    if (!picture) {
        const bool read = picture.error().stage == ml::PictureError::Stage::read;
        return fail((read ? "read image: " : "decode image: ") + picture.error().message);
    }
    return std::move(*picture);
}

}  // namespace quill::local_ocr

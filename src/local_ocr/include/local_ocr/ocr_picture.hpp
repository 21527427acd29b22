// The picture steps both OCR engines share: the file's bytes decoded to
// 8-bit RGB, with "read image: " for bytes of no known format and "decode
// image: " for a file that could not be decoded.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.hpp"
#include "ml/picture.hpp"

namespace quill::local_ocr {

Result<ml::Picture> read_ocr_picture(std::span<const std::uint8_t> bytes);

}  // namespace quill::local_ocr

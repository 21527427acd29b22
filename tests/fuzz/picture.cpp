// The picture loader (src/ml/picture decode_picture) on any file: PNG, JPEG
// and WebP told apart by their first bytes. Called as its two callers call
// it: the OCR engines (RGB, the default cap) and the picture-to-3D step
// (RGBA, its own cap of 512 MiB), with the bytes the page sent.
#include <cstdint>
#include <span>

#include "fuzz_target.hpp"
#include "local_mesh/prepare_picture.hpp"
#include "ml/picture.hpp"

namespace {

void decode_as(std::span<const std::uint8_t> bytes, const quill::ml::DecodeOptions& options) {
    auto picture = quill::ml::decode_picture(bytes, options);
    if (!picture) {
        fuzz::require(!picture.error().message.empty(), "a refusal says why");
        return;
    }
    fuzz::require(picture->width > 0 && picture->height > 0, "a decoded picture has pixels");
    fuzz::require(picture->layout == options.layout, "in the layout asked for");
    const std::uint64_t size = std::uint64_t{picture->width} * picture->height * picture->channels();
    fuzz::require(picture->pixels.size() == size, "its buffer holds exactly its pixels");
    fuzz::require(size <= options.max_bytes, "and stays within the cap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    decode_as(bytes, {.layout = quill::ml::PixelLayout::rgb8});
    decode_as(bytes, {.layout = quill::ml::PixelLayout::rgba8, .max_bytes = quill::local_mesh::k_decode_cap});
    return 0;
}

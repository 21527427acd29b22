// WebP through libwebp; an animation gives its first frame, composed on the
// canvas as a viewer shows it.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "decoders.hpp"

namespace quill::ml::detail {
namespace {

struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

Result<Picture> first_frame(std::span<const std::uint8_t> bytes, const WebPBitstreamFeatures& f,
                            const DecodeOptions& options) {
    const std::uint32_t channels = options.layout == PixelLayout::rgba8 ? 4 : 3;
    auto size = decoded_size(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), channels,
                             options.max_bytes);
    if (!size) return fail(std::move(size.error()));
    // The decoder keeps two RGBA canvases of its own.
    if (auto work = decoded_size(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), 8,
                                 options.max_bytes);
        !work)
        return fail(std::move(work.error()));

    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts)) return fail("libwebp version mismatch");
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> dec(WebPAnimDecoderNew(&data, &opts));
    if (!dec) return fail("the animation could not be read");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return fail("the animation could not be read");
    if (info.canvas_width != static_cast<std::uint32_t>(f.width) ||
        info.canvas_height != static_cast<std::uint32_t>(f.height))
        return fail("the animation's canvas does not match its header");
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) || !canvas)
        return fail("the first frame could not be decoded");

    Picture pic;
    pic.width = info.canvas_width;
    pic.height = info.canvas_height;
    pic.layout = PixelLayout::rgba8;
    pic.pixels.assign(canvas, canvas + std::size_t{pic.width} * pic.height * 4);
    return to_layout(std::move(pic), options.layout);
}

}  // namespace

Result<Picture> decode_webp(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
    WebPBitstreamFeatures f;
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &f);
    if (status != VP8_STATUS_OK) return fail("not a valid WebP file (status " + std::to_string(status) + ")");
    if (f.has_animation) return first_frame(bytes, f, options);

    const bool rgba = options.layout == PixelLayout::rgba8;
    const std::uint32_t channels = rgba ? 4 : 3;
    auto size = decoded_size(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), channels,
                             options.max_bytes);
    if (!size) return fail(std::move(size.error()));
    Picture pic;
    pic.width = static_cast<std::uint32_t>(f.width);
    pic.height = static_cast<std::uint32_t>(f.height);
    pic.layout = options.layout;
    pic.pixels.resize(*size);
    const int stride = static_cast<int>(pic.width * channels);
    const std::uint8_t* ok = rgba ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), pic.pixels.data(), *size, stride)
                                  : WebPDecodeRGBInto(bytes.data(), bytes.size(), pic.pixels.data(), *size, stride);
    if (!ok) return fail("the WebP picture could not be decoded");
    return pic;
}

}  // namespace quill::ml::detail

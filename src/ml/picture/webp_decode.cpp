// WebP through libwebp; an animation gives its first frame, composed on the
// canvas as a viewer shows it.
//
// A header states any size in a few bytes, so before any buffer is made the
// size is held against what the file's bytes can describe (see
// stays_within_data): the decoder's work then follows the file.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <string>

#include "decoders.hpp"

namespace quill::ml::detail {
namespace {

// Lossy (VP8): every 16 x 16 macroblock codes its segment, skip flag and
// intra modes in the first partition, and the modes use fixed
// probabilities: the cheapest (16 x 16 DC for luma and chroma) costs 3.4
// bits, so no lossy data describes more than about 600 pixels a byte (the
// flattest picture libwebp makes comes to 560). The bound leaves room for
// the coder's rounding.
constexpr std::uint64_t k_lossy_pixels_per_byte = 1024;

// Lossless (VP8L) pictures, and an animation's canvas outside its frames,
// can be one colour from a few bytes at any size, so their data bounds
// nothing, and each pixel costs the decoder memory to fill (a lossless
// picture is decoded whole into libwebp's own buffer before it is
// converted). The pictures are read for models that take at most 4,194,304
// pixels, downsampled from what is given: a lossless picture is read up to
// that many pixels whatever its size, so every picture a model can take
// whole is read, and beyond that with a byte of file for every 64 pixels,
// which lossless photos, scans and screenshots carry (a byte a pixel is
// common) and only near-flat pictures do not.
constexpr std::uint64_t k_free_pixels = std::uint64_t{1} << 22;
constexpr std::uint64_t k_lossless_pixels_per_byte = 64;

// WebPBitstreamFeatures::format of a lossless bitstream (1 is lossy).
constexpr int k_format_lossless = 2;

// Whether `pixels` from `bytes` bytes lie beyond what the lossless rule reads.
bool beyond_lossless_rule(std::uint64_t pixels, std::size_t bytes) {
    return pixels > k_free_pixels && pixels > k_lossless_pixels_per_byte * bytes;
}

std::string lossless_rule_text() {
    return "(beyond " + std::to_string(k_free_pixels) + " pixels, it needs a byte for every " +
           std::to_string(k_lossless_pixels_per_byte) + ")";
}

Status stays_within_data(int format, std::uint64_t width, std::uint64_t height, std::size_t bytes) {
    const std::uint64_t pixels = width * height;  // each side below 2^24
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (format == k_format_lossless) {
        if (beyond_lossless_rule(pixels, bytes))
            return fail("a lossless WebP file of " + std::to_string(bytes) + " bytes is too small to be read as a picture of " +
                        size + " " + lossless_rule_text());
        return {};
    }
    // Lossy, or a format libwebp does not name: held to the lossy bound.
    if (pixels > k_lossy_pixels_per_byte * bytes) return fail(larger_than_its_data("WebP", bytes, width, height));
    return {};
}

Status canvas_within_data(std::uint64_t width, std::uint64_t height, std::size_t bytes) {
    if (beyond_lossless_rule(width * height, bytes))
        return fail("a WebP animation of " + std::to_string(bytes) + " bytes is too small to be read on a canvas of " +
                    std::to_string(width) + " x " + std::to_string(height) + " pixels " + lossless_rule_text());
    return {};
}

struct WebPFreeDeleter {
    void operator()(std::uint8_t* p) const { WebPFree(p); }
};

struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// Decodes a bitstream into `out`, its rows `stride` bytes apart, in RGB or
// RGBA without premultiplying.
bool decode_into(const std::uint8_t* data, std::size_t size, bool rgba, std::uint8_t* out, std::size_t out_size,
                 std::size_t stride) {
    return rgba ? WebPDecodeRGBAInto(data, size, out, out_size, static_cast<int>(stride)) != nullptr
                : WebPDecodeRGBInto(data, size, out, out_size, static_cast<int>(stride)) != nullptr;
}

// The first frame is a key frame: libwebp's animation decoder lays it on a
// transparent black canvas without blending, which is what is done here,
// straight into the picture in its layout (the animation decoder would keep
// two RGBA canvases and give one to copy and convert).
Result<Picture> first_frame(std::span<const std::uint8_t> bytes, const WebPBitstreamFeatures& f,
                            const DecodeOptions& options) {
    const bool rgba = options.layout == PixelLayout::rgba8;
    const std::uint32_t channels = rgba ? 4 : 3;
    const auto canvas_w = static_cast<std::uint32_t>(f.width), canvas_h = static_cast<std::uint32_t>(f.height);
    auto size = decoded_size(canvas_w, canvas_h, channels, options.max_bytes);
    if (!size) return fail(std::move(size.error()));
    if (auto ok = canvas_within_data(canvas_w, canvas_h, bytes.size()); !ok) return fail(std::move(ok.error()));

    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
    if (!demux) return fail("the animation could not be read");
    if (WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH) != canvas_w ||
        WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT) != canvas_h)
        return fail("the animation's canvas does not match its header");
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return fail("the animation has no frame");
    // The iterator holds nothing to free in this version, but says it may.
    struct Release {
        WebPIterator* it;
        ~Release() { WebPDemuxReleaseIterator(it); }
    } release{&frame};

    // The demuxer keeps each frame inside the canvas; checked again, as the
    // pixels are written by offset.
    const auto fx = static_cast<std::uint64_t>(frame.x_offset), fy = static_cast<std::uint64_t>(frame.y_offset);
    const auto fw = static_cast<std::uint64_t>(frame.width), fh = static_cast<std::uint64_t>(frame.height);
    if (frame.x_offset < 0 || frame.y_offset < 0 || fw == 0 || fh == 0 || fx > canvas_w || fw > canvas_w - fx ||
        fy > canvas_h || fh > canvas_h - fy)
        return fail("the first frame lies outside the canvas");
    WebPBitstreamFeatures ff;
    if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &ff) != VP8_STATUS_OK ||
        static_cast<std::uint64_t>(ff.width) != fw || static_cast<std::uint64_t>(ff.height) != fh)
        return fail("the first frame could not be read");
    if (auto ok = stays_within_data(ff.format, fw, fh, bytes.size()); !ok) return fail(std::move(ok.error()));

    Picture pic;
    pic.width = canvas_w;
    pic.height = canvas_h;
    pic.layout = options.layout;
    pic.pixels.resize(*size);  // transparent black (black in RGB) outside the frame
    const std::size_t stride = std::size_t{canvas_w} * channels;
    const std::size_t at = fy * stride + fx * channels;
    if (!decode_into(frame.fragment.bytes, frame.fragment.size, rgba, pic.pixels.data() + at, pic.pixels.size() - at,
                     stride))
        return fail("the first frame could not be decoded");
    return pic;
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
    if (auto ok = stays_within_data(f.format, static_cast<std::uint32_t>(f.width),
                                    static_cast<std::uint32_t>(f.height), bytes.size());
        !ok)
        return fail(std::move(ok.error()));
    // libwebp makes the output only once the bitstream's own header reads,
    // and leaves it untouched until rows are decoded, so a file that fails
    // early costs no picture-sized memory; the rows are copied once.
    int w = 0, h = 0;
    std::unique_ptr<std::uint8_t, WebPFreeDeleter> out(rgba ? WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h)
                                                            : WebPDecodeRGB(bytes.data(), bytes.size(), &w, &h));
    if (!out) return fail("the WebP picture could not be decoded");
    if (w != f.width || h != f.height) return fail("the WebP picture does not match its header");
    Picture pic;
    pic.width = static_cast<std::uint32_t>(w);
    pic.height = static_cast<std::uint32_t>(h);
    pic.layout = options.layout;
    pic.pixels.assign(out.get(), out.get() + *size);
    return pic;
}

}  // namespace quill::ml::detail

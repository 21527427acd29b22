// JPEG through libjpeg-turbo, CMYK and YCCK included. The library reports
// errors by longjmp, so each step that can fail runs in its own small
// function holding nothing that needs a destructor.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "decoders.hpp"

namespace quill::ml::detail {
namespace {

// A progressive file may hold any number of scans, each of which costs a
// pass over the whole picture; real files use about ten.
constexpr int k_max_scans = 1000;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// Warnings (corrupt data the library works around, a file that ends early)
// are not failures: the library fills in what is missing, as viewers do. A
// header stating far more pixels than the data could hold is refused first
// (below), so the fill stays in proportion to the file.
void on_message(j_common_ptr, int) {}

// Huffman coding spends at least one bit on each 8 x 8 block of the first
// scan, so no JPEG data describes more than 512 pixels a byte; eight times
// that leaves room for every real file (arithmetic coding included), and
// refuses a header that only claims a large picture before the library
// makes (and clears) its buffers for it.
constexpr std::uint64_t k_max_pixels_per_byte = 4096;

void on_progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->is_decompressor && d->input_scan_number > k_max_scans) {
        auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
        std::snprintf(e->message, sizeof e->message, "more than %d scans", k_max_scans);
        std::longjmp(e->jump, 1);
    }
}

bool read_header(j_decompress_ptr cinfo, ErrorManager* err, const std::uint8_t* data, std::size_t size,
                 bool rgba, std::uint64_t max_memory) {
    if (setjmp(err->jump)) return false;
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : (rgba ? JCS_EXT_RGBA : JCS_RGB);
    // Bounds the library's own buffers (a progressive file keeps every
    // coefficient); past it the library fails instead of allocating.
    cinfo->mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(max_memory, 0x7fffffff));
    return true;
}

bool start(j_decompress_ptr cinfo, ErrorManager* err) {
    if (setjmp(err->jump)) return false;
    jpeg_start_decompress(cinfo);
    return true;
}

// Reads every scanline into `out` (rows of `stride` bytes), which grows a
// row at a time within the space reserved for it, so a failure costs only
// the rows read; CMYK rows go through `cmyk_row` and are converted.
bool read_rows(j_decompress_ptr cinfo, ErrorManager* err, std::vector<std::uint8_t>* out, std::size_t stride,
               std::uint8_t* cmyk_row, unsigned channels, bool inverted) {
    if (setjmp(err->jump)) return false;
    while (cinfo->output_scanline < cinfo->output_height) {
        const std::size_t at = std::size_t{cinfo->output_scanline} * stride;
        out->resize(at + stride);
        std::uint8_t* row = out->data() + at;
        JSAMPROW target = cmyk_row ? cmyk_row : row;
        if (jpeg_read_scanlines(cinfo, &target, 1) != 1) {
            out->resize(at);
            break;
        }
        if (!cmyk_row) continue;
        for (JDIMENSION x = 0; x < cinfo->output_width; ++x) {
            // Files with an Adobe marker store CMYK inverted (255 = no ink).
            unsigned c = cmyk_row[4 * x], m = cmyk_row[4 * x + 1], y = cmyk_row[4 * x + 2], k = cmyk_row[4 * x + 3];
            if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
            std::uint8_t* px = row + std::size_t{x} * channels;
            px[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
            px[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
            px[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
            if (channels == 4) px[3] = 0xFF;
        }
    }
    return true;
}

struct Decompress {
    jpeg_decompress_struct cinfo{};
    ~Decompress() { jpeg_destroy_decompress(&cinfo); }
};

}  // namespace

Result<Picture> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
    ErrorManager err{};
    Decompress d;
    d.cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = on_progress;
    jpeg_create_decompress(&d.cinfo);
    d.cinfo.progress = &progress;

    const bool rgba = options.layout == PixelLayout::rgba8;
    if (!read_header(&d.cinfo, &err, bytes.data(), bytes.size(), rgba, options.max_bytes)) return fail(err.message);
    const std::uint32_t channels = rgba ? 4 : 3;
    auto size = decoded_size(d.cinfo.image_width, d.cinfo.image_height, channels, options.max_bytes);
    if (!size) return fail(std::move(size.error()));
    if (std::uint64_t{d.cinfo.image_width} * d.cinfo.image_height > k_max_pixels_per_byte * bytes.size())
        return fail(larger_than_its_data("JPEG", bytes.size(), d.cinfo.image_width, d.cinfo.image_height));
    if (!start(&d.cinfo, &err)) return fail(err.message);
    const bool cmyk = d.cinfo.out_color_space == JCS_CMYK;
    if (d.cinfo.output_width != d.cinfo.image_width || d.cinfo.output_height != d.cinfo.image_height ||
        d.cinfo.output_components != static_cast<int>(cmyk ? 4 : channels))
        return fail("unsupported JPEG layout");

    Picture pic;
    pic.width = d.cinfo.output_width;
    pic.height = d.cinfo.output_height;
    pic.layout = options.layout;
    pic.pixels.reserve(*size);
    std::vector<std::uint8_t> cmyk_row(cmyk ? std::size_t{pic.width} * 4 : 0);
    if (!read_rows(&d.cinfo, &err, &pic.pixels, std::size_t{pic.width} * channels,
                   cmyk ? cmyk_row.data() : nullptr, channels, d.cinfo.saw_Adobe_marker != 0))
        return fail(err.message);
    if (pic.pixels.size() != *size) return fail("the JPEG picture ended before its last row");
    return pic;
}

}  // namespace quill::ml::detail

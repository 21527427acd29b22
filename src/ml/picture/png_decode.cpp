// PNG through libpng. libpng reports errors by longjmp, so each step that
// can fail runs in its own small function holding nothing that needs a
// destructor, and the C++ buffers are made between the steps.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoders.hpp"

namespace quill::ml::detail {
namespace {

struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    char error[256];
    char warning[256];  // the first, which may say why an error came
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    if (n > s->size - s->pos) png_error(png, "the file ends early");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

void on_error(png_structp png, png_const_charp message) {
    auto* s = static_cast<Source*>(png_get_error_ptr(png));
    std::snprintf(s->error, sizeof s->error, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
    auto* s = static_cast<Source*>(png_get_error_ptr(png));
    if (s->warning[0] == '\0') std::snprintf(s->warning, sizeof s->warning, "%s", message);
}

struct Header {
    png_uint_32 width;
    png_uint_32 height;
    int channels;
    png_size_t row_bytes;
    int passes;  // 7 for an interlaced file, else 1
};

// What the file states, read by png_read_info before libpng makes any row.
struct Stated {
    png_uint_32 width;
    png_uint_32 height;
    int channels;
    int depth;
    bool interlaced;
};

// Deflate spends at least two bits on a match of 258 bytes (a one-bit length
// code and a one-bit distance code), so compressed data inflates at most
// 1032 times; the file holds that data and more.
constexpr std::uint64_t k_max_inflation = 1032;

// Whether the rows the file states, inflated (a filter byte and the packed
// samples of each row of each Adam7 pass), come to at most `limit` bytes.
// Counted down from the limit, so nothing overflows.
bool rows_fit(const Stated& s, std::uint64_t limit) {
    const std::uint64_t bits = std::uint64_t(s.channels) * std::uint64_t(s.depth);
    auto take = [&](std::uint64_t w, std::uint64_t h) {
        if (w == 0 || h == 0) return true;
        const std::uint64_t row = 1 + (w * bits + 7) / 8;  // w < 2^31, bits <= 64
        if (h > limit / row) return false;
        limit -= h * row;
        return true;
    };
    if (!s.interlaced) return take(s.width, s.height);
    // Pass p covers the pixels at (x0 + i dx, y0 + j dy).
    static constexpr int k_adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : k_adam7)
        if (!take((std::uint64_t{s.width} + p[2] - 1 - p[0]) / p[2], (std::uint64_t{s.height} + p[3] - 1 - p[1]) / p[3]))
            return false;
    return true;
}

bool read_stated(png_structp png, png_infop info, Stated* s) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    s->width = png_get_image_width(png, info);
    s->height = png_get_image_height(png, info);
    s->channels = png_get_channels(png, info);
    s->depth = png_get_bit_depth(png, info);
    s->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    return true;
}

// Sets the transforms to 8-bit RGB or RGBA; png_read_update_info makes
// libpng's row buffers at the widest pixel the transforms pass through.
bool read_header(png_structp png, png_infop info, bool rgba, Header* h) {
    if (setjmp(png_jmpbuf(png))) return false;
    const int color = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (trns) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    const bool alpha = trns || (color & PNG_COLOR_MASK_ALPHA) != 0;
    if (rgba && !alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    if (!rgba && alpha) png_set_strip_alpha(png);
    h->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    h->width = png_get_image_width(png, info);
    h->height = png_get_image_height(png, info);
    h->channels = png_get_channels(png, info);
    h->row_bytes = png_get_rowbytes(png, info);
    return true;
}

bool read_row(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

struct ReadStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStruct() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

Result<Picture> decode_png(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
    Source src{bytes.data(), bytes.size(), 0, {}, {}};
    ReadStruct rs;
    rs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_error, on_warning);
    if (!rs.png) return fail("out of memory");
    rs.info = png_create_info_struct(rs.png);
    if (!rs.info) return fail("out of memory");
    png_set_read_fn(rs.png, &src, read_bytes);
    // libpng's own limits follow the cap: no side of a picture within it is
    // longer than the cap over the 3 bytes of the smallest pixel, and no
    // chunk libpng keeps is larger than the cap.
    const std::uint64_t side = std::min<std::uint64_t>(options.max_bytes / 3, 0x7fffffff);
    png_set_user_limits(rs.png, static_cast<png_uint_32>(std::max<std::uint64_t>(side, 1)),
                        static_cast<png_uint_32>(std::max<std::uint64_t>(side, 1)));
    if (options.max_bytes < png_get_chunk_malloc_max(rs.png))
        png_set_chunk_malloc_max(rs.png, static_cast<png_alloc_size_t>(options.max_bytes));

    const bool rgba = options.layout == PixelLayout::rgba8;
    const std::uint32_t channels = rgba ? 4 : 3;
    Stated stated{};
    if (!read_stated(rs.png, rs.info, &stated)) {
        // A header beyond the limits above: libpng's error, and its warning naming the side.
        if (src.warning[0] == '\0') return fail(src.error);
        return fail(std::string(src.error) + " (" + src.warning + ")");
    }
    // Checked before libpng makes its rows: the decoded picture, and the
    // widest pixel on the way there (a 16-bit sample keeps two bytes until
    // it is scaled, and grey or palette pixels grow to `channels`), fit the cap.
    auto size = decoded_size(stated.width, stated.height, channels, options.max_bytes);
    if (!size) return fail(std::move(size.error()));
    const auto widest = static_cast<std::uint32_t>(std::max(stated.channels, static_cast<int>(channels)) *
                                                   std::max(stated.depth, 8) / 8);
    if (!decoded_size(stated.width, stated.height, widest, options.max_bytes))
        return fail("a picture of " + std::to_string(stated.width) + " x " + std::to_string(stated.height) +
                    " pixels is larger than the limit of " + std::to_string(options.max_bytes) + " bytes");
    // A header may state far more rows than its data could hold: refused
    // before the picture's space is reserved.
    if (!rows_fit(stated, k_max_inflation * bytes.size()))
        return fail(larger_than_its_data("PNG", bytes.size(), stated.width, stated.height));

    Header h{};
    if (!read_header(rs.png, rs.info, rgba, &h)) return fail(src.error);
    if (h.channels != static_cast<int>(channels) || h.row_bytes != std::size_t{h.width} * channels)
        return fail("unsupported PNG layout");

    Picture pic;
    pic.width = h.width;
    pic.height = h.height;
    pic.layout = options.layout;
    // The buffer grows a row at a time as libpng reaches it (the first pass
    // of an interlaced file reaches every row), so a file whose data ends
    // early costs only the rows it holds. The space is reserved at once, so
    // the rows never move.
    pic.pixels.reserve(*size);
    for (int pass = 0; pass < h.passes; ++pass) {
        for (png_uint_32 y = 0; y < h.height; ++y) {
            const std::size_t end = (std::size_t{y} + 1) * h.row_bytes;
            if (pic.pixels.size() < end) pic.pixels.resize(end);
            if (!read_row(rs.png, pic.pixels.data() + std::size_t{y} * h.row_bytes)) return fail(src.error);
        }
    }
    return pic;
}

}  // namespace quill::ml::detail

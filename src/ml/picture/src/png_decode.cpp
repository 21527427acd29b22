// PNG through libpng. libpng reports errors by longjmp, so each step that
// can fail runs in its own small function holding nothing that needs a
// destructor, and the C++ buffers are made between the steps.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decoders.hpp"

namespace quill::ml::detail {
namespace {

// The read position and the error text in one place: libpng holds a pointer to this as both its
// I/O and its error pointer, so it must stay at its address for as long as the read struct is
// used.
struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    char error[256];
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    // pos stays at or below size, so the subtraction cannot wrap, whereas pos + n could. png_error
    // does not return, so the copy runs only when enough bytes remain.
    if (n > s->size - s->pos) png_error(png, "the file ends early");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

void on_error(png_structp png, png_const_charp message) {
    auto* s = static_cast<Source*>(png_get_error_ptr(png));
    // The text is copied before the jump, as the message may not outlive it; a long one is cut to
    // fit.
    std::snprintf(s->error, sizeof s->error, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped and decoding goes on; with a null handler libpng would print them to
// stderr.
void on_warning(png_structp, png_const_charp) {}

struct Header {
    png_uint_32 width;
    png_uint_32 height;
    int channels;
    png_size_t row_bytes;
};

// Reads the header and sets the transforms to 8-bit RGB or RGBA.
bool read_header(png_structp png, png_infop info, bool rgba, Header* h) {
    // An error in any libpng call below comes back here. The jump target dies with this function,
    // so read_rows sets its own.
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    const int color = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (trns) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // A palette picture with a tRNS chunk has no alpha bit in its colour type, yet gains an alpha
    // channel from the expansion above.
    const bool alpha = trns || (color & PNG_COLOR_MASK_ALPHA) != 0;
    if (rgba && !alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    if (!rgba && alpha) png_set_strip_alpha(png);
    png_set_interlace_handling(png);
    // Must follow all the transforms: from here on the getters describe the converted rows, not
    // the stored ones.
    png_read_update_info(png, info);
    h->width = png_get_image_width(png, info);
    h->height = png_get_image_height(png, info);
    h->channels = png_get_channels(png, info);
    h->row_bytes = png_get_rowbytes(png, info);
    return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    return true;
}

struct ReadStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStruct() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

Result<Picture> decode_png(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
    Source src{bytes.data(), bytes.size(), 0, {}};
    ReadStruct rs;
    rs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_error, on_warning);
    if (!rs.png) return fail("out of memory");
    rs.info = png_create_info_struct(rs.png);
    if (!rs.info) return fail("out of memory");
    png_set_read_fn(rs.png, &src, read_bytes);
    // Dimensions up to what a PNG can state; the byte cap below decides.
    png_set_user_limits(rs.png, 0x7fffffff, 0x7fffffff);

    const bool rgba = options.layout == PixelLayout::rgba8;
    Header h{};
    if (!read_header(rs.png, rs.info, rgba, &h)) return fail(src.error);
    const std::uint32_t channels = rgba ? 4 : 3;
    auto size = decoded_size(h.width, h.height, channels, options.max_bytes);
    if (!size) return fail(std::move(size.error()));
    // The buffer is sized from channels, so wider rows from libpng would run past its end.
    if (h.channels != static_cast<int>(channels) || h.row_bytes != std::size_t{h.width} * channels)
        return fail("unsupported PNG layout");

    Picture pic;
    pic.width = h.width;
    pic.height = h.height;
    pic.layout = options.layout;
    pic.pixels.resize(*size);
    std::vector<png_bytep> rows(h.height);
    // The rows point straight into the picture, so libpng decodes in place; pixels must not be
    // resized until read_rows is done.
    for (png_uint_32 y = 0; y < h.height; ++y) rows[y] = pic.pixels.data() + std::size_t{y} * h.row_bytes;
    if (!read_rows(rs.png, rows.data())) return fail(src.error);
    return pic;
}

}  // namespace quill::ml::detail

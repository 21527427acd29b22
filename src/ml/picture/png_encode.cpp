// PNG encoding into memory through libpng (see png_decode.cpp for why the
// libpng calls sit in a function of their own).
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include "ml/picture.hpp"

namespace quill::ml {
namespace {

// Reached by the callbacks as both libpng's io pointer and its error pointer, so it must outlive
// the write struct.
struct Sink {
    std::vector<std::uint8_t>* out;
    char error[256];
};

void write_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<Sink*>(png_get_io_ptr(png));
    s->out->insert(s->out->end(), data, data + n);
}
void flush(png_structp) {}

// libpng requires an error handler not to return. The message is copied into the sink first, as
// encode_png reads it after the jump.
void on_error(png_structp png, png_const_charp message) {
    auto* s = static_cast<Sink*>(png_get_error_ptr(png));
    std::snprintf(s->error, sizeof s->error, "%s", message);
    png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

bool write_all(png_structp png, png_infop info, const Picture& p, png_bytepp rows) {
    // An error in any call below lands here a second time with a nonzero value, which becomes the
    // false result.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, p.width, p.height, 8,
                 p.layout == PixelLayout::rgba8 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// Frees libpng's structs on every return from encode_png, including when only `png` was created.
struct WriteStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteStruct() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const Picture& p) {
    if (p.width == 0 || p.height == 0) return fail("the picture has no pixels");
    // Dividing avoids overflow but rounds down, so the remainder is checked too. For a 2 x 2 RGB
    // picture, 13 bytes still divide to 2 rows, but 13 % 6 leaves 1 and is refused.
    if (p.pixels.size() / p.channels() / p.width != p.height || p.pixels.size() % (std::size_t{p.width} * p.channels()))
        return fail("the pixels do not fill a " + std::to_string(p.width) + " x " + std::to_string(p.height) +
                    " picture");
    std::vector<std::uint8_t> out;
    Sink sink{&out, {}};
    WriteStruct ws;
    ws.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    if (!ws.png) return fail("out of memory");
    ws.info = png_create_info_struct(ws.png);
    if (!ws.info) return fail("out of memory");
    png_set_write_fn(ws.png, &sink, write_bytes, flush);
    // Built here rather than in write_all, where a longjmp would skip the vector's destructor.
    std::vector<png_bytep> rows(p.height);
    const std::size_t stride = std::size_t{p.width} * p.channels();
    // libpng's row type is not const, though writing only reads the rows.
    for (std::uint32_t y = 0; y < p.height; ++y)
        rows[y] = const_cast<png_bytep>(p.pixels.data() + std::size_t{y} * stride);
    // On failure the bytes already gathered in `out` are dropped with it.
    if (!write_all(ws.png, ws.info, p, rows.data())) return fail(sink.error);
    return out;
}

}  // namespace quill::ml

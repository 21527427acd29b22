/*
 * Turns a picture file into the network's input: a square of floats with the object centred on
 * mid-grey. The object is found by its alpha; where the alpha tells nothing, one is made by
 * flooding a uniform background from the border. The object's box is then cropped and given a
 * place in a larger square, and a FramedObject carries just the crop, the square's side and the
 * offsets. The last step blends and resizes row by row from that, so the square itself is not
 * stored. Pixels are RGBA bytes, row after row, until that blend.
 */
#include "local_mesh/prepare_picture.hpp"

#include <algorithm>
#include <cmath>

#include "ml/picture.hpp"

namespace quill::local_mesh {
namespace {

// The border is judged by the tighter tolerance and the fill runs on the wider one, so the fill
// also passes over shades that would count against a uniform border.
constexpr int k_uniform_tolerance = 24;
constexpr int k_flood_tolerance = 32;

// The index of a pixel's red byte; its alpha is three further. The sum is widened before
// multiplying so that large pictures do not wrap at 32 bits.
std::size_t at(const RgbaPicture& p, std::uint32_t x, std::uint32_t y) {
    return (static_cast<std::size_t>(y) * p.width + x) * 4;
}

Rgb rgb_at(const RgbaPicture& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = at(p, x, y);
    return {p.pixels[i], p.pixels[i + 1], p.pixels[i + 2]};
}

// Flood fill from the border over pixels close to the background; the
// stack is explicit so any picture that fits in memory is handled.
void flood_background(const RgbaPicture& p, const Rgb& background, std::vector<std::uint8_t>& mask) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
    auto flood_visit = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t m = static_cast<std::size_t>(y) * p.width + x;
        // In the mask 255 means not yet reached. A pixel is cleared as it is pushed, not as it is
        // popped, so it enters the stack at most once and the fill ends.
        if (mask[m] == 255 && colour_close(rgb_at(p, x, y), background, k_flood_tolerance)) {
            mask[m] = 0;
            stack.emplace_back(x, y);
        }
    };
    // Starts from all four edges; a corner is tried twice, and the second try finds it cleared.
    // Both sides must be at least 1, or the subtraction would wrap.
    for (std::uint32_t x = 0; x < p.width; ++x) {
        flood_visit(x, 0);
        flood_visit(x, p.height - 1);
    }
    for (std::uint32_t y = 0; y < p.height; ++y) {
        flood_visit(0, y);
        flood_visit(p.width - 1, y);
    }
    while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        // Spreads to the four direct neighbours and not diagonally, so an outline joined only at
        // pixel corners still holds the background out.
        if (x > 0) flood_visit(x - 1, y);
        if (x + 1 < p.width) flood_visit(x + 1, y);
        if (y > 0) flood_visit(x, y - 1);
        if (y + 1 < p.height) flood_visit(x, y + 1);
    }
}

// Object pixels with a background neighbour become 128.
void mark_rim(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& mask) {
    const std::vector<std::uint8_t> copy = mask;
    auto zero = [&](std::uint32_t x, std::uint32_t y) { return copy[static_cast<std::size_t>(y) * w + x] == 0; };
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t m = static_cast<std::size_t>(y) * w + x;
            if (copy[m] != 255) continue;
            // The picture's own edge is not a background neighbour: an object pixel there keeps
            // 255 unless a real neighbour is 0. A single row of 0 255 255 becomes 0 128 255.
            if ((x > 0 && zero(x - 1, y)) || (x + 1 < w && zero(x + 1, y)) || (y > 0 && zero(x, y - 1)) ||
                (y + 1 < h && zero(x, y + 1)))
                mask[m] = 128;
        }
}

// The box must lie within the picture; it is not checked here.
RgbaPicture crop(const RgbaPicture& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    RgbaPicture out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        std::copy_n(p.pixels.begin() + static_cast<std::ptrdiff_t>(at(p, x0, y0 + y)), static_cast<std::size_t>(w) * 4,
                    out.pixels.begin() + static_cast<std::ptrdiff_t>(at(out, 0, y)));
    return out;
}

}  // namespace

// The columns leave out the first and last row, whose corners are already listed, so a 4 x 3
// picture gives 4 + 4 + 2 = 10 colours. A picture one pixel high or wide has pixels listed twice.
std::vector<Rgb> border_list(const RgbaPicture& p) {
    std::vector<Rgb> out;
    for (std::uint32_t x = 0; x < p.width; ++x) out.push_back(rgb_at(p, x, 0));
    for (std::uint32_t x = 0; x < p.width; ++x) out.push_back(rgb_at(p, x, p.height - 1));
    for (std::uint32_t y = 1; y + 1 < p.height; ++y) {
        out.push_back(rgb_at(p, 0, y));
        out.push_back(rgb_at(p, p.width - 1, y));
    }
    return out;
}

// With an even count this takes the upper of the two middle values: 10, 20, 30, 40 gives 30. No
// border gives 0. Each channel is taken alone, so the three medians together may be a colour that
// no pixel has.
std::uint8_t channel_median(std::span<const Rgb> border, int channel) {
    std::vector<std::uint8_t> v;
    v.reserve(border.size());
    for (const Rgb& c : border) v.push_back(c[static_cast<std::size_t>(channel)]);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The channels are compared one by one and the limit is included: with a tolerance of 24 a
// difference of 24 is close, and 25 in a single channel is not.
bool colour_close(const Rgb& colour, const Rgb& background, int tolerance) {
    for (std::size_t c = 0; c < 3; ++c)
        if (std::abs(int{colour[c]} - int{background[c]}) > tolerance) return false;
    return true;
}

// Replaces the picture's alpha with 0 for background, 128 for the object's rim and 255 inside it.
// On failure the picture is unchanged.
Status border_background_mask(RgbaPicture& p) {
    const std::vector<Rgb> border = border_list(p);
    const Rgb background{channel_median(border, 0), channel_median(border, 1), channel_median(border, 2)};
    std::uint64_t close = 0;
    for (const Rgb& c : border) close += colour_close(c, background, k_uniform_tolerance) ? 1 : 0;
    // At least 90 percent of the border must be close to its median, in whole numbers: of 100
    // pixels 90 pass and 89 fail.
    if (close * 100 < static_cast<std::uint64_t>(border.size()) * 90) return fail(std::string(k_not_cut_out));

    std::vector<std::uint8_t> mask(static_cast<std::size_t>(p.width) * p.height, 255);
    flood_background(p, background, mask);
    mark_rim(p.width, p.height, mask);
    for (std::size_t i = 0; i < mask.size(); ++i) p.pixels[i * 4 + 3] = mask[i];
    return {};
}

// The margins are all zero bytes, so their alpha is 0 and the backdrop later shows as plain grey.
RgbaPicture pad_image(const RgbaPicture& p, std::uint32_t top, std::uint32_t bottom, std::uint32_t left,
                      std::uint32_t right) {
    RgbaPicture out{p.width + left + right, p.height + top + bottom, {}};
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
    for (std::uint32_t y = 0; y < p.height; ++y)
        std::copy_n(p.pixels.begin() + static_cast<std::ptrdiff_t>(at(p, 0, y)), static_cast<std::size_t>(p.width) * 4,
                    out.pixels.begin() + static_cast<std::ptrdiff_t>(at(out, left, top + y)));
    return out;
}

Result<FramedObject> frame_box(RgbaPicture p) {
    bool some_translucent = false, some_visible = false;
    for (std::size_t i = 3; i < p.pixels.size(); i += 4) {
        some_translucent |= p.pixels[i] < 255;
        some_visible |= p.pixels[i] > 0;
    }
    // The alpha is used as given when it has both a pixel below 255 and one above 0. A fully
    // opaque or fully transparent picture marks out no object and goes to the border test.
    if (!(some_translucent && some_visible))
        if (auto s = border_background_mask(p); !s) return fail(std::move(s.error()));

    std::uint64_t count = 0;
    // The box starts inside out, so the first visible pixel sets all four sides. The far sides are
    // inclusive, hence the + 1 in the width and height below.
    std::uint32_t x0 = p.width, y0 = p.height, x1 = 0, y1 = 0;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            if (p.pixels[at(p, x, y) + 3] == 0) continue;
            ++count;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    // The object must cover at least half a percent of the picture: 5000 pixels of 1000 x 1000.
    // The test for zero still matters when the picture has no pixels, as 0 < 0 would let it
    // through.
    if (count == 0 || count * 200 < static_cast<std::uint64_t>(p.width) * p.height)
        return fail(std::string(k_no_object));

    const std::uint32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
    const std::uint32_t side = std::max(w, h);
    const std::uint32_t top = (side - h) / 2, left = (side - w) / 2;
    // The longer side fills 0.85 of the square, rounded down. An object of 100 x 60 has side 100,
    // top 20 and left 0; framed is 117 and extra 17, so it ends up at left 8 and top 28.
    const auto framed = static_cast<std::uint32_t>(static_cast<float>(side) / 0.85f);
    const std::uint32_t extra = framed - side;
    return FramedObject{crop(p, x0, y0, w, h), framed, left + extra / 2, top + extra / 2};
}

Result<RgbaPicture> frame_object(RgbaPicture p) {
    auto framed = frame_box(std::move(p));
    if (!framed) return fail(std::move(framed.error()));
    const FramedObject& f = *framed;
    // The right and bottom margins take what is left, including an odd pixel, so the result is
    // exactly f.side each way.
    return pad_image(f.object, f.top, f.side - f.object.height - f.top, f.left, f.side - f.object.width - f.left);
}

// A triangle filter per output pixel. When shrinking, its reach grows with the scale, so source
// pixels between the outputs are not skipped; when enlarging it stays 1, which is plain bilinear.
// At a scale of 2, output 0 has its centre at 1 and reads pixels 0 to 2 with 0.75, 0.75 and 0.25,
// which become 3/7, 3/7 and 1/7.
std::vector<ResizeTaps> resize_taps(std::uint32_t source) {
    const float scale = static_cast<float>(source) / static_cast<float>(k_picture_side);
    const float support = std::max(scale, 1.0f);
    std::vector<ResizeTaps> taps(k_picture_side);
    for (int i = 0; i < k_picture_side; ++i) {
        const float centre = (static_cast<float>(i) + 0.5f) * scale;
        const auto first = static_cast<std::int64_t>(std::max(std::floor(centre - support + 0.5f), 0.0f));
        const auto end = static_cast<std::int64_t>(
            std::min(std::floor(centre + support + 0.5f), static_cast<float>(source)));
        ResizeTaps& t = taps[static_cast<std::size_t>(i)];
        t.first = static_cast<std::uint32_t>(first);
        float sum = 0.0f;
        for (std::int64_t j = first; j < end; ++j) {
            const float w = std::max(0.0f, 1.0f - std::fabs(static_cast<float>(j) - centre + 0.5f) / support);
            t.weights.push_back(w);
            sum += w;
        }
        // Near the picture's edge part of the triangle is cut off; dividing by the sum keeps an
        // even colour even there.
        if (sum > 0.0f)
            for (float& w : t.weights) w /= sum;
    }
    return taps;
}

namespace {

// A pixel on the mid-grey backdrop, each channel truncated to a byte's
// value and scaled to 0..1.
void backdrop(const std::uint8_t* px, float* grey) {
    // A transparent pixel gives 0.5 x 255 = 127.5, cut to 127, whatever its colour bytes are. A
    // rim pixel of alpha 128 comes out about half colour and half grey.
    const float a = static_cast<float>(px[3]) / 255.0f;
    for (std::size_t c = 0; c < 3; ++c) {
        const float v = (static_cast<float>(px[c]) / 255.0f * a + (1.0f - a) * 0.5f) * 255.0f;
        grey[c] = std::trunc(std::clamp(v, 0.0f, 255.0f)) / 255.0f;
    }
}

// One output of the horizontal pass over a backdropped row.
void horizontal(const ResizeTaps& t, const float* grey_row, float* out) {
    for (std::size_t c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < t.weights.size(); ++k) sum += t.weights[k] * grey_row[(t.first + k) * 3 + c];
        out[c] = sum;
    }
}

}  // namespace

// The square is never made: a row of it is the object's row between
// transparent margins, and rows of margin alone all look the same. Each row
// goes through the horizontal pass as it is made and is added at once into
// the outputs whose taps read it, in the taps' order, so the sums are those
// of the two whole passes while memory follows the output, not the square.
std::vector<float> backdrop_and_resize(const FramedObject& f) {
    const std::uint32_t side = f.side;
    const std::vector<ResizeTaps> taps = resize_taps(side);
    constexpr std::size_t out_side = k_picture_side;
    const std::uint8_t transparent[4] = {0, 0, 0, 0};
    float margin_grey[3];
    backdrop(transparent, margin_grey);

    // The backdropped row of the square (side x 3), margins filled once.
    std::vector<float> grey(static_cast<std::size_t>(side) * 3);
    for (std::size_t x = 0; x < side; ++x) std::copy_n(margin_grey, 3, &grey[x * 3]);
    // The horizontal pass of a margin row, the same for every one.
    std::vector<float> margin_row(out_side * 3);
    for (std::size_t x = 0; x < out_side; ++x) horizontal(taps[x], grey.data(), &margin_row[x * 3]);
    // The outputs whose taps reach the object's columns; the others read
    // margin only and equal the margin row.
    const std::size_t obj_begin = f.left, obj_end = std::size_t{f.left} + f.object.width;
    std::vector<std::size_t> touched;
    for (std::size_t x = 0; x < out_side; ++x)
        if (taps[x].first < obj_end && taps[x].first + taps[x].weights.size() > obj_begin) touched.push_back(x);

    std::vector<float> row(out_side * 3);
    // The output holds one whole channel after another, while the rows it is summed from keep the
    // three channels of a pixel together.
    std::vector<float> out(3 * out_side * out_side, 0.0f);
    std::size_t lo = 0;  // the first output whose taps may still reach the row
    for (std::size_t y = 0; y < side; ++y) {
        const bool object_row = y >= f.top && y < std::size_t{f.top} + f.object.height;
        const float* values = margin_row.data();
        if (object_row) {
            const std::size_t oy = y - f.top;
            for (std::size_t ox = 0; ox < f.object.width; ++ox)
                backdrop(&f.object.pixels[at(f.object, static_cast<std::uint32_t>(ox), static_cast<std::uint32_t>(oy))],
                         &grey[(obj_begin + ox) * 3]);
            // Starting from the margin row fills the outputs that the object does not reach and
            // clears what the row above it left. The margins in grey need no such reset, as object
            // rows overwrite the same columns each time.
            row = margin_row;
            for (std::size_t x : touched) horizontal(taps[x], grey.data(), &row[x * 3]);
            values = row.data();
        }
        while (lo < out_side && taps[lo].first + taps[lo].weights.size() <= y) ++lo;
        // Both ends of the taps move forward or stay from one output to the next. So lo need not
        // go back, the loop may stop at the first output that begins below this row, and the index
        // into the weights stays in range.
        for (std::size_t oy = lo; oy < out_side && taps[oy].first <= y; ++oy) {
            const float w = taps[oy].weights[y - taps[oy].first];
            for (std::size_t x = 0; x < out_side; ++x)
                for (std::size_t c = 0; c < 3; ++c) out[c * out_side * out_side + oy * out_side + x] += w * values[x * 3 + c];
        }
    }
    return out;
}

// Treats the whole picture as the object, with no margin. The side is taken from the width, so the
// picture must be square.
std::vector<float> backdrop_and_resize(const RgbaPicture& square) {
    return backdrop_and_resize(FramedObject{square, square.width, 0, 0});
}

// The decoder's own error gives way to one fixed message. A picture without width or height is
// refused here because the border steps in frame_box count on at least one row and column.
Result<std::vector<float>> prepare_picture(std::span<const std::uint8_t> file) {
    auto decoded = ml::decode_picture(file, {.layout = ml::PixelLayout::rgba8, .max_bytes = k_decode_cap});
    if (!decoded) return fail(std::string(k_undecodable));
    if (decoded->width == 0 || decoded->height == 0) return fail(std::string(k_unreadable));
    auto framed = frame_box({decoded->width, decoded->height, std::move(decoded->pixels)});
    if (!framed) return fail(std::move(framed.error()));
    return backdrop_and_resize(*framed);
}

}  // namespace quill::local_mesh

// Picture preparation: the cut-out source, the border test and flood fill,
// the object box, the square and margin, the resize taps and the planar
// output, on PNG files made here.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "local_mesh/prepare_picture.hpp"
#include "ml/picture.hpp"
#include "mutation.hpp"

namespace quill::local_mesh {
namespace {

RgbaPicture filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
    RgbaPicture p{w, h, {}};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) p.pixels.insert(p.pixels.end(), px.begin(), px.end());
    return p;
}

void set(RgbaPicture& p, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> px) {
    std::copy(px.begin(), px.end(), p.pixels.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * p.width + x) * 4));
}

void fill_box(RgbaPicture& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
              std::array<std::uint8_t, 4> px) {
    for (std::uint32_t y = y0; y < y0 + h; ++y)
        for (std::uint32_t x = x0; x < x0 + w; ++x) set(p, x, y, px);
}

std::uint8_t alpha(const RgbaPicture& p, std::uint32_t x, std::uint32_t y) {
    return p.pixels[(std::size_t{y} * p.width + x) * 4 + 3];
}

std::vector<std::uint8_t> png(const RgbaPicture& p) {
    ml::Picture pic{p.width, p.height, ml::PixelLayout::rgba8, p.pixels};
    auto bytes = ml::encode_png(pic);
    EXPECT_TRUE(bytes) << bytes.error();
    return *bytes;
}

RgbaPicture noise(std::uint32_t w, std::uint32_t h) {
    std::mt19937 rng(5);
    RgbaPicture p = filled(w, h, {0, 0, 0, 255});
    for (std::size_t i = 0; i < p.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c) p.pixels[i + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(rng());
    return p;
}

TEST(PreparePicture, CutOutSourceAndBorderTest) {
    // A busy opaque photo is refused; one translucent pixel makes its own
    // alpha the cut-out and it passes.
    RgbaPicture busy = noise(100, 100);
    auto refused = prepare_picture(png(busy));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), k_not_cut_out);
    set(busy, 50, 50, {1, 2, 3, 254});
    auto own = frame_object(busy);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->width, 117u);  // the whole picture is the object

    // The same object on white passes when 90 % of the border is within 24
    // of the median, also when every alpha is 0.
    for (std::uint8_t a : {std::uint8_t{255}, std::uint8_t{0}}) {
        SCOPED_TRACE(int{a});
        RgbaPicture white = filled(100, 100, {250, 250, 250, a});
        fill_box(white, 30, 40, 20, 10, {200, 10, 10, a});
        for (std::uint32_t x = 0; x < 39; ++x) set(white, x, 0, {0, 0, 0, a});  // 39 of 396 border pixels dark
        auto framed = frame_object(white);
        ASSERT_TRUE(framed) << framed.error();
        // The dark border pixels stay (they are not background): the box
        // runs from (0, 0) to (49, 49).
        EXPECT_EQ(framed->width, static_cast<std::uint32_t>(50 / 0.85f));
        for (std::uint32_t x = 0; x < 41; ++x) set(white, x, 0, {0, 0, 0, a});  // 41: below 90 %
        auto spoilt = frame_object(white);
        ASSERT_FALSE(spoilt);
        EXPECT_EQ(spoilt.error(), k_not_cut_out);
    }
}

TEST(PreparePicture, GradientBackgroundIsRemovedAndTheRimMarked) {
    RgbaPicture p = filled(60, 40, {0, 0, 0, 255});
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 60; ++x) {
            const auto v = static_cast<std::uint8_t>(200 + x / 2);  // 200..229, within 32 of the median
            set(p, x, y, {v, v, v, 255});
        }
    fill_box(p, 20, 10, 10, 10, {10, 120, 30, 255});
    ASSERT_TRUE(border_background_mask(p));
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 60; ++x) {
            const bool object = x >= 20 && x < 30 && y >= 10 && y < 20;
            const bool rim = object && (x == 20 || x == 29 || y == 10 || y == 19);
            ASSERT_EQ(alpha(p, x, y), rim ? 128 : object ? 255 : 0) << x << "," << y;
        }
}

TEST(PreparePicture, ObjectMustCoverHalfAPercent) {
    for (int visible : {1, 49, 50}) {
        SCOPED_TRACE(visible);
        RgbaPicture p = filled(100, 100, {0, 0, 0, 0});
        for (int i = 0; i < visible; ++i) set(p, static_cast<std::uint32_t>(i % 10), static_cast<std::uint32_t>(i / 10), {9, 9, 9, 255});
        auto r = prepare_picture(png(p));
        if (visible < 50) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), k_no_object);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
}

TEST(PreparePicture, BoxBecomesACentredSquareWithItsMargin) {
    RgbaPicture p = filled(300, 200, {0, 0, 0, 0});
    fill_box(p, 70, 90, 100, 50, {255, 255, 255, 255});
    auto framed = frame_object(p);
    ASSERT_TRUE(framed) << framed.error();
    ASSERT_EQ(framed->width, 117u);
    ASSERT_EQ(framed->height, 117u);
    // 25 rows above and below for the square, then 8 before and 9 after.
    for (std::uint32_t y = 0; y < 117; ++y)
        for (std::uint32_t x = 0; x < 117; ++x) {
            const bool inside = x >= 8 && x < 108 && y >= 33 && y < 83;
            ASSERT_EQ(alpha(*framed, x, y), inside ? 255 : 0) << x << "," << y;
        }
}

TEST(PreparePicture, ResizeTaps) {
    // S = 2 is magnified with plain bilinear weights.
    auto two = resize_taps(2);
    ASSERT_EQ(two.size(), 512u);
    EXPECT_EQ(two[0].first, 0u);
    EXPECT_EQ(two[0].weights, std::vector<float>{1.0f});
    EXPECT_EQ(two[256].first, 0u);
    ASSERT_EQ(two[256].weights.size(), 2u);
    EXPECT_NEAR(two[256].weights[0], 0.498046875f, 1e-6);
    EXPECT_NEAR(two[256].weights[1], 0.501953125f, 1e-6);
    // S = 4096 is reduced with support 8: 16 taps around the centre.
    auto big = resize_taps(4096);
    EXPECT_EQ(big[100].first, 796u);  // centre 804: floor(804 - 8 + 0.5)
    EXPECT_EQ(big[100].weights.size(), 16u);
    EXPECT_NEAR(std::accumulate(big[100].weights.begin(), big[100].weights.end(), 0.0f), 1.0f, 1e-6);
    EXPECT_NEAR(big[100].weights[7], 0.9375f / 8, 1e-6);  // 0.5 from the centre; the raw weights sum to 8
}

TEST(PreparePicture, OutputIsChannelPlanarOnGrey) {
    RgbaPicture p = filled(64, 64, {0, 0, 0, 0});
    fill_box(p, 16, 16, 32, 32, {255, 0, 0, 255});
    auto out = prepare_picture(png(p));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 3u * 512 * 512);
    const std::size_t plane = 512 * 512, centre = 256 * 512 + 256;
    EXPECT_EQ((*out)[centre], 1.0f);
    EXPECT_EQ((*out)[plane + centre], 0.0f);
    EXPECT_EQ((*out)[2 * plane + centre], 0.0f);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ((*out)[c * plane], std::trunc(0.5f * 255.0f) / 255.0f);  // margin
}

TEST(PreparePicture, UndecodableAndEmpty) {
    const std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e'};
    auto r = prepare_picture(junk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k_undecodable);
    auto none = prepare_picture({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), k_undecodable);
}

TEST(PreparePicture, SmallHelpers) {
    const std::vector<Rgb> border{{1, 9, 0}, {3, 8, 0}, {2, 7, 0}, {4, 6, 0}};
    EXPECT_EQ(channel_median(border, 0), 3);  // index 2 of 1,2,3,4: the upper middle
    EXPECT_EQ(channel_median(border, 1), 8);
    EXPECT_TRUE(colour_close({10, 10, 10}, {34, 0, 0}, 24));
    EXPECT_FALSE(colour_close({10, 10, 10}, {35, 0, 0}, 24));
    RgbaPicture row = filled(3, 1, {5, 5, 5, 255});
    EXPECT_EQ(border_list(row).size(), 6u);  // a one-pixel-high picture lists its row twice
    RgbaPicture padded = pad_image(filled(1, 1, {7, 7, 7, 255}), 1, 2, 3, 4);
    EXPECT_EQ(padded.width, 8u);
    EXPECT_EQ(padded.height, 4u);
    EXPECT_EQ(alpha(padded, 3, 1), 255);
    EXPECT_EQ(alpha(padded, 0, 0), 0);
}

// The two passes written plainly over the whole framed square, the way the
// preparation is specified: the reference the row-by-row resize must equal.
std::vector<float> resize_whole_square(const RgbaPicture& sq) {
    const std::size_t side = sq.width, out_side = k_picture_side;
    std::vector<float> grey(side * side * 3);
    for (std::size_t i = 0; i < side * side; ++i) {
        const float a = static_cast<float>(sq.pixels[i * 4 + 3]) / 255.0f;
        for (std::size_t c = 0; c < 3; ++c) {
            const float v = (static_cast<float>(sq.pixels[i * 4 + c]) / 255.0f * a + (1.0f - a) * 0.5f) * 255.0f;
            grey[i * 3 + c] = std::trunc(std::clamp(v, 0.0f, 255.0f)) / 255.0f;
        }
    }
    const auto taps = resize_taps(static_cast<std::uint32_t>(side));
    std::vector<float> rows(side * out_side * 3);
    for (std::size_t y = 0; y < side; ++y)
        for (std::size_t x = 0; x < out_side; ++x)
            for (std::size_t c = 0; c < 3; ++c) {
                float sum = 0.0f;
                for (std::size_t k = 0; k < taps[x].weights.size(); ++k)
                    sum += taps[x].weights[k] * grey[(y * side + taps[x].first + k) * 3 + c];
                rows[(y * out_side + x) * 3 + c] = sum;
            }
    std::vector<float> out(3 * out_side * out_side);
    for (std::size_t y = 0; y < out_side; ++y)
        for (std::size_t x = 0; x < out_side; ++x)
            for (std::size_t c = 0; c < 3; ++c) {
                float sum = 0.0f;
                for (std::size_t k = 0; k < taps[y].weights.size(); ++k)
                    sum += taps[y].weights[k] * rows[((taps[y].first + k) * out_side + x) * 3 + c];
                out[c * out_side * out_side + y * out_side + x] = sum;
            }
    return out;
}

// Ordinary pictures, magnified and reduced, wide and tall: the prepared
// array is the whole square's, value for value.
TEST(PreparePicture, RowByRowResizeEqualsTheWholeSquare) {
    struct Case {
        const char* what;
        RgbaPicture picture;
    };
    std::vector<Case> cases;
    {
        RgbaPicture p = filled(64, 64, {0, 0, 0, 0});
        fill_box(p, 16, 16, 32, 20, {255, 40, 0, 255});
        cases.push_back({"a small box, magnified", p});
    }
    {
        RgbaPicture p = noise(900, 300);
        for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = (i / 4) % 900 < 100 ? 0 : 200;
        cases.push_back({"a wide noisy picture, reduced", p});
    }
    {
        RgbaPicture p = noise(150, 1300);
        for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = (i / 4) / 150 > 1200 ? 0 : 255 - (i / 4) % 150;
        cases.push_back({"a tall translucent picture, reduced", p});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto square = frame_object(c.picture);
        ASSERT_TRUE(square) << square.error();
        auto out = prepare_picture(png(c.picture));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, resize_whole_square(*square));
    }
}

// A picture one pixel high and 8,000 wide frames into a square of 9,411
// pixels a side; its preparation allocates for the output, never for the
// square (which would take over a gigabyte).
TEST(PreparePicture, MemoryFollowsTheOutputNotTheSquare) {
    RgbaPicture p = filled(8000, 1, {0, 0, 0, 0});
    fill_box(p, 2000, 0, 4000, 1, {200, 30, 90, 255});
    const std::vector<std::uint8_t> file = png(p);
    test::reset_largest_allocation();
    auto out = prepare_picture(file);
    ASSERT_TRUE(out) << out.error();
    EXPECT_LT(test::largest_allocation(), std::size_t{8} << 20);
    // The line sits in the middle row band, on grey.
    const std::size_t plane = 512 * 512;
    EXPECT_NEAR((*out)[0], std::trunc(0.5f * 255.0f) / 255.0f, 1e-6);
    EXPECT_GT((*out)[256 * 512 + 256], (*out)[0]);
    EXPECT_LT((*out)[plane + 256 * 512 + 256], (*out)[plane]);
}

}  // namespace
}  // namespace quill::local_mesh

// Picture decoding against Pillow's decodings of files Pillow writes, the
// byte cap, the two failure stages, the PNG encoder read back by Pillow, the
// resampler against its kernel formula and Pillow's bicubic resize, and
// mutation loops over every format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ml/picture.hpp"
#include "ml/resample.hpp"
#include "mutation.hpp"

#ifndef QUILL_ML_TEST_DIR
#error "QUILL_ML_TEST_DIR names the folder of make_pictures.py"
#endif

namespace quill::ml {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

class Pictures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() / ("quill-pictures-" + std::to_string(::getpid())));
        fs::create_directories(*dir_);
        const std::string cmd = "/usr/bin/python3 " + std::string(QUILL_ML_TEST_DIR) + "/make_pictures.py " + dir_->string();
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    static Bytes file(const std::string& name) { return read_file(*dir_ / name); }
    static Picture decode(const std::string& name, PixelLayout layout) {
        auto r = decode_picture(file(name), {layout});
        EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message);
        return r ? std::move(*r) : Picture{};
    }
    static inline fs::path* dir_ = nullptr;
};

int max_difference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 1000;
    int m = 0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int{a[i]} - int{b[i]}));
    return m;
}

TEST_F(Pictures, DecodesLikePillowInBothLayouts) {
    struct Case {
        const char* file;
        const char* reference;
        int tolerance;
    };
    // Pillow decodes with the same libraries, so most agree exactly; its
    // CMYK conversion rounds differently by up to one level.
    const Case cases[] = {
        {"palette.png", "palette", 0},       {"grey_alpha.png", "grey_alpha", 0}, {"progressive.jpg", "progressive", 0},
        {"baseline.jpg", "baseline", 0},     {"grey.jpg", "grey", 0},            {"cmyk.jpg", "cmyk", 1},
        {"lossy.webp", "lossy", 0},
    };
    for (const auto& c : cases) {
        for (auto layout : {PixelLayout::rgb8, PixelLayout::rgba8}) {
            const Picture p = decode(c.file, layout);
            const Bytes want = file(std::string(c.reference) + (layout == PixelLayout::rgb8 ? ".rgb" : ".rgba"));
            EXPECT_EQ(p.layout, layout);
            EXPECT_EQ(p.pixels.size(), std::size_t{p.width} * p.height * p.channels()) << c.file;
            EXPECT_LE(max_difference(p.pixels, want), c.tolerance) << c.file << " as " << p.channels() << " channels";
        }
    }
}

TEST_F(Pictures, OnePixelSixteenBitAndTransparency) {
    const Picture one = decode("one.png", PixelLayout::rgba8);
    EXPECT_EQ(one.width, 1u);
    EXPECT_EQ(one.pixels, (Bytes{12, 34, 56, 255}));
    EXPECT_EQ(decode("one.png", PixelLayout::rgb8).pixels, (Bytes{12, 34, 56}));

    // 16-bit grey scaled to 8 bits with rounding: v * 255 / 65535.
    const Picture g = decode("grey16.png", PixelLayout::rgb8);
    const Bytes raw = file("grey16.values");
    ASSERT_EQ(g.pixels.size(), 128u * 3);
    for (std::size_t i = 0; i < 128; ++i) {
        const unsigned v = raw[2 * i] | (raw[2 * i + 1] << 8);
        const auto want = static_cast<int>(std::lround(v * 255.0 / 65535.0));
        EXPECT_LE(std::abs(g.pixels[3 * i] - want), 0) << v;
        EXPECT_EQ(g.pixels[3 * i], g.pixels[3 * i + 2]);
    }

    // The palette's entry 2 is transparent: alpha 0 in RGBA, dropped in RGB.
    const Picture pal = decode("palette.png", PixelLayout::rgba8);
    EXPECT_EQ(pal.pixels[2 * 4 + 3], 0);
    EXPECT_EQ(pal.pixels[1 * 4 + 3], 255);
}

TEST_F(Pictures, AnimatedWebPGivesItsFirstFrame) {
    const Picture p = decode("animated.webp", PixelLayout::rgba8);
    EXPECT_EQ(p.width, 16u);
    EXPECT_EQ(p.height, 12u);
    for (std::size_t i = 0; i < p.pixels.size(); i += 4) ASSERT_EQ(Bytes(p.pixels.begin() + i, p.pixels.begin() + i + 4), (Bytes{255, 0, 0, 255}));
    EXPECT_EQ(decode("animated.webp", PixelLayout::rgb8).pixels.size(), 16u * 12 * 3);
}

TEST_F(Pictures, ByteCapIsCheckedBeforeTheBufferExists) {
    const Bytes huge = file("huge_header.png");
    test::reset_largest_allocation();
    auto r = decode_picture(huge, {PixelLayout::rgba8, 512ull << 20});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, PictureError::Stage::decode);
    EXPECT_EQ(r.error().message, "a picture of 100000 x 100000 pixels is larger than the limit of 536870912 bytes");
    EXPECT_LT(test::largest_allocation(), std::size_t{1} << 20);

    // 120 x 80 RGB is 28,800 bytes: one byte less is refused.
    const Bytes jpg = file("baseline.jpg");
    EXPECT_TRUE(decode_picture(jpg, {PixelLayout::rgb8, 28800}));
    auto small = decode_picture(jpg, {PixelLayout::rgb8, 28799});
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message, "a picture of 120 x 80 pixels is larger than the limit of 28799 bytes");
    EXPECT_FALSE(decode_picture(file("lossy.webp"), {PixelLayout::rgba8, 120 * 80 * 4 - 1}));
    // An animation's first frame is decoded onto the picture itself.
    EXPECT_TRUE(decode_picture(file("animated.webp"), {PixelLayout::rgb8, 16 * 12 * 3}));
    EXPECT_FALSE(decode_picture(file("animated.webp"), {PixelLayout::rgb8, 16 * 12 * 3 - 1}));
}

// A JPEG header may state a picture far larger than its data can hold: it
// is refused before the picture's buffer is made. A JPEG whose data merely
// ends early still decodes whole, filled in by the library as viewers do.
TEST_F(Pictures, AJpegHeaderLargerThanItsDataIsRefused) {
    test::reset_largest_allocation();
    auto r = decode_picture(file("tall_header.jpg"), {PixelLayout::rgba8});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, PictureError::Stage::decode);
    EXPECT_EQ(r.error().message, "a JPEG file of " + std::to_string(file("tall_header.jpg").size()) +
                                     " bytes cannot hold a picture of 8000 x 8000 pixels");
    EXPECT_LT(test::largest_allocation(), std::size_t{1} << 20);

    auto cut = decode_picture(file("cut.jpg"), {PixelLayout::rgba8});
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(cut->width, 120u);
    EXPECT_EQ(cut->height, 80u);
    EXPECT_EQ(cut->pixels.size(), std::size_t{120} * 80 * 4);
}

// Headers stating more pixels than their data can describe are refused
// before any buffer is made, at the bound of each format: lossy WebP 1,024
// pixels a byte of file, lossless WebP and an animation's canvas 2^21
// pixels and beyond that 64 a byte, PNG rows that inflate past 1,032 times
// the file. A header just within the bound goes on to the decoder, which
// finds its data short.
TEST_F(Pictures, HeadersLargerThanTheirDataAreRefusedAtTheFormatsBound) {
    const auto cannot_hold = [](const char* format, const Bytes& f, std::uint64_t w, std::uint64_t h) {
        return std::string("a ") + format + " file of " + std::to_string(f.size()) +
               " bytes cannot hold a picture of " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
    };
    const auto lossless = [](const Bytes& f, std::uint64_t w, std::uint64_t h) {
        return "a lossless WebP file of " + std::to_string(f.size()) + " bytes is too small to be read as a picture of " +
               std::to_string(w) + " x " + std::to_string(h) + " pixels (beyond 4194304 pixels, it needs a byte for every 64)";
    };
    const auto number = [](const std::string& name) {
        const Bytes text = file(name);
        return std::stoull(std::string(text.begin(), text.end()));
    };
    const std::uint64_t lossy_width = 16 * number("lossy_small.size");
    const std::uint64_t interlaced_height = number("interlaced_bound.height");
    struct Case {
        std::string name;
        std::string refusal;  // empty: within the bound, refused later by the decoder
    };
    const auto f = [](const std::string& name) { return file(name); };
    const Case cases[] = {
        {"lossy_past_bound.webp", cannot_hold("WebP", f("lossy_past_bound.webp"), lossy_width, 65)},
        {"lossy_huge_header.webp", cannot_hold("WebP", f("lossy_huge_header.webp"), 16383, 8000)},
        {"lossy_at_bound.webp", ""},
        {"lossless_past_free.webp", lossless(f("lossless_past_free.webp"), 2048, 2049)},
        {"flat_lossless_big.webp", lossless(f("flat_lossless_big.webp"), 4096, 4096)},
        {"lossless_huge.webp", lossless(f("lossless_huge.webp"), 16384, 8192)},
        {"lossless_padded_short.webp", lossless(f("lossless_padded_short.webp"), 2400, 1800)},
        {"anim_huge_canvas.webp",
         "a WebP animation of " + std::to_string(f("anim_huge_canvas.webp").size()) +
             " bytes is too small to be read on a canvas of 8 x 2900000 pixels (beyond 4194304 pixels, it needs a "
             "byte for every 64)"},
        {"anim_lossy_frame_huge.webp", cannot_hold("WebP", f("anim_lossy_frame_huge.webp"), 1024, 1024)},
        {"png_past_bound.png", cannot_hold("PNG", f("png_past_bound.png"), 32, 8 * f("png_past_bound.png").size() + 1)},
        {"png_huge_header.png", cannot_hold("PNG", f("png_huge_header.png"), 8000, 8000)},
        {"png_at_bound.png", ""},
        {"interlaced_past_bound.png", cannot_hold("PNG", f("interlaced_past_bound.png"), 1, interlaced_height + 1)},
        {"interlaced_at_bound.png", ""},
    };
    for (const auto& c : cases) {
        for (auto layout : {PixelLayout::rgb8, PixelLayout::rgba8}) {
            const Bytes bytes = file(c.name);
            test::reset_largest_allocation();
            auto r = decode_picture(bytes, {layout});
            if (r) {
                ADD_FAILURE() << c.name << " decoded to " << r->width << " x " << r->height;
                continue;
            }
            EXPECT_EQ(r.error().stage, PictureError::Stage::decode) << c.name;
            if (!c.refusal.empty()) {
                EXPECT_EQ(r.error().message, c.refusal) << c.name;
                EXPECT_LT(test::largest_allocation(), std::size_t{1} << 20) << c.name;
            } else {
                EXPECT_FALSE(r.error().message.starts_with("a ")) << c.name << ": " << r.error().message;
            }
        }
    }
}

// A WebP whose bitstream fails right after the header makes no buffer of
// the size the header states (2048 x 2048 here).
TEST_F(Pictures, AWebPThatFailsEarlyMakesNoPictureSizedBuffer) {
    const Bytes cut = file("lossless_cut.webp");
    for (auto layout : {PixelLayout::rgb8, PixelLayout::rgba8}) {
        test::reset_largest_allocation();
        auto r = decode_picture(cut, {layout});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "the WebP picture could not be decoded");
        EXPECT_LT(test::largest_allocation(), std::size_t{1} << 20);
    }
}

// The flattest pictures the encoders make come close to each bound and
// decode, as do one-colour lossless pictures within the lossless rule.
TEST_F(Pictures, TheFlattestRealPicturesDecode) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::uint8_t r, g, b;
        int tolerance;
        double pixels_per_byte_above;  // how near the bound the file comes
    };
    const Case cases[] = {
        {"flat_lossy.webp", 2048, 2048, 10, 200, 30, 8, 500},
        {"flat_lossless.webp", 1920, 1080, 10, 200, 30, 0, 2000},
        {"flat_one_bit.png", 4096, 4096, 255, 255, 255, 0, 2000},
        {"lossless_free.webp", 2048, 2048, 20, 120, 220, 0, 50000},
        {"lossless_padded.webp", 2400, 1800, 20, 120, 220, 0, 63},
    };
    for (const auto& c : cases) {
        const Bytes bytes = file(c.name);
        EXPECT_GT(double(c.width) * c.height / static_cast<double>(bytes.size()), c.pixels_per_byte_above) << c.name;
        auto r = decode_picture(bytes, {PixelLayout::rgb8});
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->width, c.width);
        EXPECT_EQ(r->height, c.height);
        int worst = 0;
        for (std::size_t i = 0; i < r->pixels.size(); i += 3)
            worst = std::max({worst, std::abs(r->pixels[i] - c.r), std::abs(r->pixels[i + 1] - c.g),
                              std::abs(r->pixels[i + 2] - c.b)});
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
}

// The first frame at its offset on a transparent canvas, in both layouts,
// as Pillow (through libwebp's animation decoder) shows it.
TEST_F(Pictures, AnAnimationsFirstFrameSitsOnItsCanvas) {
    for (const char* name : {"anim_lossless_offset", "anim_lossy_offset"}) {
        for (auto layout : {PixelLayout::rgb8, PixelLayout::rgba8}) {
            const Picture p = decode(std::string(name) + ".webp", layout);
            EXPECT_EQ(p.width, 40u);
            EXPECT_EQ(p.height, 30u);
            const Bytes want = file(std::string(name) + (layout == PixelLayout::rgb8 ? ".rgb" : ".rgba"));
            EXPECT_EQ(max_difference(p.pixels, want), 0) << name << " as " << p.channels() << " channels";
        }
    }
}

// An interlaced picture laid out pass by pass decodes to its pixels.
TEST_F(Pictures, InterlacedPngDecodes) {
    EXPECT_EQ(decode("interlaced.png", PixelLayout::rgba8).pixels, file("interlaced.rgba"));
}

// Decodes `png` in a child whose address space may grow by little more than
// `cap`, so a buffer libpng makes beyond the cap fails there instead of being
// granted by overcommit; answers the child's message ("decoded" on success).
[[maybe_unused]] std::string decode_in_capped_child(const Bytes& png, std::uint64_t cap) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::uint64_t used = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmSize:")) used = std::stoull(line.substr(7)) * 1024;
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(used + cap + (256ull << 20));
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
        auto r = decode_picture(png, {PixelLayout::rgba8, cap});
        const std::string message = r ? "decoded" : r.error().message;
        const bool written = ::write(out[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(out[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
    return message;
}

TEST_F(Pictures, PngRowsBeyondTheCapAreRefusedBeforeLibpngMakesThem) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space that a cap on it would break";
#else
    // 400,000,000 x 2 at 8 bytes a pixel: libpng's rows alone would be 3.2 GB.
    const std::uint64_t cap = 1536ull << 20;
    EXPECT_EQ(decode_in_capped_child(file("wide16.png"), cap),
              "a picture of 400000000 x 2 pixels is larger than the limit of 1610612736 bytes");
    // The widest a PNG can state is beyond libpng's limit, which follows the cap.
    const std::string widest = decode_in_capped_child(file("widest16.png"), cap);
    EXPECT_EQ(widest, "Invalid IHDR data (Image width exceeds user limit in IHDR)");
#endif
}

TEST_F(Pictures, ReadAndDecodeFailuresAreKeptApart) {
    auto not_picture = decode_picture(Bytes{'h', 'e', 'l', 'l', 'o'});
    ASSERT_FALSE(not_picture);
    EXPECT_EQ(not_picture.error().stage, PictureError::Stage::read);
    EXPECT_EQ(not_picture.error().message, "the bytes are not a PNG, JPEG or WebP picture");
    EXPECT_EQ(decode_picture(Bytes{}).error().stage, PictureError::Stage::read);

    for (const char* name : {"one.png", "baseline.jpg", "lossy.webp"}) {
        Bytes cut = file(name);
        cut.resize(20);
        auto r = decode_picture(cut);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().stage, PictureError::Stage::decode) << name;
        EXPECT_FALSE(r.error().message.empty());
    }
    // A zero-width IHDR is refused by the decoder: no pixels is a failure.
    Bytes zero = file("one.png");
    zero[16] = zero[17] = zero[18] = zero[19] = 0;
    auto z = decode_picture(zero);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().stage, PictureError::Stage::decode);
}

TEST_F(Pictures, PngEncoderOutputIsReadBackByPillow) {
    Picture p;
    p.width = 31;
    p.height = 7;
    p.layout = PixelLayout::rgba8;
    for (std::uint32_t i = 0; i < p.width * p.height * 4; ++i) p.pixels.push_back(static_cast<std::uint8_t>(i * 37));
    auto png = encode_png(p);
    ASSERT_TRUE(png) << png.error();
    const fs::path path = *dir_ / "encoded.png";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
    const std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                            "im.load(); open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes()); "
                            "assert im.size == (31, 7) and im.mode == 'RGBA'\" " +
                            path.string() + " " + (*dir_ / "encoded.rgba").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(file("encoded.rgba"), p.pixels);
    EXPECT_EQ(decode_picture(*png, {PixelLayout::rgba8})->pixels, p.pixels);

    Picture rgb = to_layout(p, PixelLayout::rgb8);
    EXPECT_EQ(decode_picture(encode_png(rgb).value())->pixels, rgb.pixels);
    rgb.pixels.pop_back();
    EXPECT_EQ(encode_png(rgb).error(), "the pixels do not fill a 31 x 7 picture");
}

TEST(Resample, CatmullRomKernelFormula) {
    // (B, C) = (0, 0.5): 1.5|x|^3 - 2.5|x|^2 + 1 inside 1, -0.5|x|^3 + 2.5|x|^2 - 4|x| + 2 up to 2.
    const std::pair<float, float> points[] = {{0.0f, 1.0f},     {0.5f, 0.5625f}, {1.0f, 0.0f},   {1.5f, -0.0625f},
                                              {2.0f, 0.0f},     {-0.25f, 0.8671875f}, {1.25f, -0.0703125f}, {3.0f, 0.0f}};
    for (auto [x, k] : points) EXPECT_FLOAT_EQ(filter_kernel(Filter::catmull_rom, x), k) << x;

    // Doubling: output 6 has its centre at 3.25; sources 1..4 sit 1.75 and
    // 0.75 before it and 0.25 and 1.25 after (source 5, at 2.25, is past the
    // radius). Inside the picture the weights sum to 1 as they are.
    const auto up = resample_taps(8, 16, Filter::catmull_rom);
    ASSERT_EQ(up[6].first, 1u);
    const float offsets[] = {-1.75f, -0.75f, 0.25f, 1.25f};
    ASSERT_EQ(up[6].weights.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
        const float x = std::fabs(offsets[j]);
        const float k = x < 1 ? 1.5f * x * x * x - 2.5f * x * x + 1 : -0.5f * x * x * x + 2.5f * x * x - 4 * x + 2;
        EXPECT_NEAR(up[6].weights[j], k, 1e-6f);
    }
    // At the border the taps that fall outside are cut and the rest
    // normalised: output 2 (centre 1.25) loses the source at -0.5.
    const auto& edge = up[2];
    EXPECT_EQ(edge.first, 0u);
    ASSERT_EQ(edge.weights.size(), 3u);
    EXPECT_NEAR(edge.weights[1], 0.8671875f / (0.2265625f + 0.8671875f - 0.0703125f), 1e-6f);
    // Halving: the support grows to 4 source pixels each side, 8 taps.
    const auto down = resample_taps(100, 50, Filter::catmull_rom);
    EXPECT_EQ(down[25].first, 47u);
    EXPECT_EQ(down[25].weights.size(), 8u);
    EXPECT_NEAR(down[25].weights[0], filter_kernel(Filter::catmull_rom, -1.75f) / 2.0f, 1e-6f);
    float sum = 0;
    for (float w : down[25].weights) sum += w;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(Resample, TriangleSupportGrowsWithTheReduction) {
    // 4,096 to 512: support 8, so 16 source pixels per output, the end ones weighing 1/16 before normalising.
    const auto taps = resample_taps(4096, 512, Filter::triangle);
    EXPECT_EQ(taps[100].weights.size(), 16u);
    EXPECT_NEAR(taps[100].weights[0], 1.0f / 128.0f, 1e-7f);
    // 2 to 512: plain bilinear, the support stays 1.
    const auto up = resample_taps(2, 512, Filter::triangle);
    EXPECT_EQ(up[255].weights.size(), 2u);
    EXPECT_NEAR(up[255].weights[0], 1.0f - (255.5f / 256.0f - 0.5f), 1e-6f);
}

TEST_F(Pictures, ResizeMatchesPillowBicubic) {
    const Picture src = decode("resample_src.png", PixelLayout::rgb8);
    for (auto [w, h] : {std::pair{40u, 25u}, std::pair{200u, 130u}, std::pair{97u, 20u}}) {
        const Picture out = resize_picture(src, w, h, Filter::catmull_rom);
        const Bytes want = file("bicubic_" + std::to_string(w) + "x" + std::to_string(h) + ".rgb");
        ASSERT_EQ(out.pixels.size(), want.size());
        // Pillow keeps 8-bit values between its passes; we keep floats.
        double total = 0;
        for (std::size_t i = 0; i < want.size(); ++i) total += std::abs(int{out.pixels[i]} - int{want[i]});
        EXPECT_LE(max_difference(out.pixels, want), 2) << w << "x" << h;
        EXPECT_LT(total / want.size(), 0.3) << w << "x" << h;
    }
    Picture flat;
    flat.width = 9;
    flat.height = 5;
    flat.pixels.assign(9 * 5 * 3, 77);
    for (std::uint8_t v : resize_picture(flat, 23, 2).pixels) ASSERT_EQ(v, 77);
}

// The float resampler sums a pixel in four lanes: wider pixels, and pixels
// that do not fill the stated size, are refused rather than overrun.
TEST(Resample, FloatPixelsOfMoreThanFourChannelsAreRefused) {
    const std::vector<float> five(3 * 2 * 5, 1.0f);
    auto wide = resize_f32(five, 3, 2, 5, 6, 4);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error(), "cannot resize pixels of 5 channels (1 to 4)");
    EXPECT_FALSE(resize_f32(five, 3, 2, 0, 6, 4));
    auto short_span = resize_f32(std::span(five).first(5), 3, 2, 1, 6, 4);
    ASSERT_FALSE(short_span);
    EXPECT_EQ(short_span.error(), "the pixels are not 3 x 2 x 1 floats");
    EXPECT_FALSE(resize_f32(five, 0, 2, 4, 6, 4));
    EXPECT_FALSE(resize_f32(five, 3, 2, 5, 0, 4));
    // Four channels of a flat picture stay flat.
    const std::vector<float> four(3 * 2 * 4, 0.25f);
    auto ok = resize_f32(four, 3, 2, 4, 7, 5);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 7u * 5 * 4);
    for (float v : *ok) ASSERT_NEAR(v, 0.25f, 1e-6f);
}

TEST_F(Pictures, MutationsAreRefusedOrDecodedNeverCrash) {
    for (const char* name : {"palette.png", "grey16.png", "progressive.jpg", "cmyk.jpg", "lossy.webp", "animated.webp"}) {
        test::reset_largest_allocation();
        auto stats = test::run_mutations(file(name), [](const Bytes& v) {
            auto r = decode_picture(v, {PixelLayout::rgba8, 64ull << 20});
            if (!r) {
                EXPECT_FALSE(r.error().message.empty());
                return false;
            }
            EXPECT_GT(r->width, 0u);
            EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 4);
            return true;
        }, 4000);
        EXPECT_GT(stats.refused, 50u) << name;
        EXPECT_LE(test::largest_allocation(), std::size_t{64} << 20) << name;
    }
}

}  // namespace
}  // namespace quill::ml

// Picture preparation for the mesh network: the object is cut out (from the
// picture's own alpha, or from a plain background found along its border),
// cropped, centred in a square with a 15 % margin, laid on mid-grey and
// resized to 512 x 512 with a triangle filter (the square is resized as it
// is made, row by row, never held whole). Every step is 32-bit float
// arithmetic in a fixed order (these sources build with -ffp-contract=off),
// so the result is reproducible bit for bit.
//
// Thread-safe: no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::local_mesh {

inline constexpr int k_picture_side = 512;
inline constexpr std::uint64_t k_decode_cap = 536'870'912;

inline constexpr std::string_view k_undecodable = "that picture could not be read (use a PNG, JPEG or WebP)";
inline constexpr std::string_view k_unreadable = "that picture could not be read";
inline constexpr std::string_view k_not_cut_out =
    "the object has to be cut out first: use a picture with a transparent background, or the object on a "
    "plain, even background";
inline constexpr std::string_view k_no_object = "no object was found in that picture";

using Rgb = std::array<std::uint8_t, 3>;

// An 8-bit RGBA picture, rows top to bottom.
struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel
};

// The whole preparation: 3 x 512 x 512 floats in 0..1, channel-planar.
Result<std::vector<float>> prepare_picture(std::span<const std::uint8_t> file);

// The steps, for the tests.

// The border pixels' colours: rows 0 and H - 1, then columns 0 and W - 1
// for the rows between (a one-pixel-high picture lists its row twice).
std::vector<Rgb> border_list(const RgbaPicture& picture);
// The value at index n / 2 of the sorted channel.
std::uint8_t channel_median(std::span<const Rgb> border, int channel);
// Each channel within `tolerance` of the background's.
bool colour_close(const Rgb& colour, const Rgb& background, int tolerance);
// Replaces the alpha with the border-background mask (0 background, 128
// rim, 255 object), or fails with the not-cut-out message.
Status border_background_mask(RgbaPicture& picture);
// The framed square as the object's crop and where it sits: a square of
// `side` pixels, transparent but for `object` with its top-left corner at
// (left, top). The square itself is never made, so memory follows the
// object and the output, not the square of the picture's longer side.
struct FramedObject {
    RgbaPicture object;
    std::uint32_t side = 0;
    std::uint32_t left = 0;
    std::uint32_t top = 0;
};
// Steps up to the framed square: cut-out source, object box, crop, square
// and margin. Fails with the not-cut-out or no-object message.
Result<FramedObject> frame_box(RgbaPicture picture);
// The same, made into the square picture (for the tests).
Result<RgbaPicture> frame_object(RgbaPicture picture);
// New pixels transparent black.
RgbaPicture pad_image(const RgbaPicture& picture, std::uint32_t top, std::uint32_t bottom, std::uint32_t left,
                      std::uint32_t right);

struct ResizeTaps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};
// The taps of the 512 outputs made from `source` pixels.
std::vector<ResizeTaps> resize_taps(std::uint32_t source);
// Grey backdrop and resize of the framed object, the same values as of its
// square picture, which the second form takes.
std::vector<float> backdrop_and_resize(const FramedObject& framed);
std::vector<float> backdrop_and_resize(const RgbaPicture& square);

}  // namespace quill::local_mesh

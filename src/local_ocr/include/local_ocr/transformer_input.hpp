// The transformer OCR's input: the picture's size for the vision encoder,
// the number of image tokens it gives, the prompt's token ids around them
// and the token that ends the answer.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::local_ocr {

// Pixel bounds of the resized picture.
inline constexpr std::uint64_t k_transformer_min_pixels = 147'384;
inline constexpr std::uint64_t k_transformer_max_pixels = 2'822'400;
// The vision encoder's patch side.
inline constexpr std::uint32_t k_patch_size = 14;

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size a width x height picture (both at least 1) is resized to:
// multiples of f = 14 x merge, between the pixel bounds. Fails with "image
// aspect ratio <r> exceeds maximum of 200" for a picture too long or too
// tall.
Result<PictureSize> fit_to_model(std::uint32_t width, std::uint32_t height, std::uint32_t merge);

// Image tokens of a resized picture: (h / 14 / merge) x (w / 14 / merge).
std::uint64_t image_token_count(PictureSize size, std::uint32_t merge);

// The pieces of the prompt, already tokenized.
struct PromptPieces {
    std::int32_t begin_of_sentence = 1;
    std::vector<std::int32_t> user;        // "User: "
    std::int32_t vision_start = 0;
    std::int32_t image_token = 0;
    std::int32_t vision_end = 0;
    std::vector<std::int32_t> instruction;  // the task's instruction
    std::vector<std::int32_t> assistant;    // "\nAssistant: "
};

// <begin> User: <vision start> <image> x I <vision end> instruction
// "\nAssistant: ", as one row of ids.
std::vector<std::int32_t> prompt_ids(const PromptPieces& pieces, std::uint64_t image_tokens);

// The id of a token text in the tokenizer, or none.
using TokenLookup = std::function<std::optional<std::int32_t>(std::string_view)>;

// The first of "</s>", "<|end_of_sentence|>", "<|endoftext|>" the tokenizer
// knows, else 2.
std::int32_t stop_token(const TokenLookup& lookup);

// The ids before the first stop token (all of them when there is none).
std::vector<std::int32_t> before_stop(const std::vector<std::int32_t>& ids, std::int32_t stop);

}  // namespace quill::local_ocr

/*
 * Prepares a picture and a prompt for the transformer and cuts its output. The fitted size
 * determines how many image tokens the prompt must hold, so fitting comes before counting, and
 * counting before building the ids. After generation, the stop token found through the lookup
 * marks where the answer ends.
 */
#include "local_ocr/transformer_input.hpp"

#include <algorithm>
#include <cmath>

#include "core/decimal_text.hpp"

namespace quill::local_ocr {

Result<PictureSize> fit_to_model(std::uint32_t width, std::uint32_t height, std::uint32_t merge) {
    // Both sides end up as multiples of f, one merged patch; a merge of 0 counts as 1.
    const std::uint64_t f = std::max<std::uint64_t>(std::uint64_t{k_patch_size} * merge, k_patch_size);
    std::uint64_t h = std::max<std::uint32_t>(height, 1), w = std::max<std::uint32_t>(width, 1);
    // A side shorter than f is raised to f and the other scaled along, rounded to nearest. With f
    // = 28, a height of 14 and width of 100 become 28 and 200.
    if (h < f) {
        w = (w * f + h / 2) / h;
        h = f;
    }
    if (w < f) {
        h = (h * f + w / 2) / w;
        w = f;
    }
    const double ratio = static_cast<double>(std::max(h, w)) / static_cast<double>(std::min(h, w));
    if (ratio > 200.0) {
        return fail("image aspect ratio " + fixed_decimal(ratio, 1) + " exceeds maximum of 200");
    }
    // Halves round up: with f = 28, 41 gives 28 and 42 gives 56.
    auto nearest = [f](std::uint64_t v) { return (2 * v + f) / (2 * f) * f; };
    std::uint64_t hr = nearest(h), wr = nearest(w);
    const double hd = static_cast<double>(h), wd = static_cast<double>(w), fd = static_cast<double>(f);
    if (hr * wr > k_transformer_max_pixels) {
        const double b = std::sqrt(hd * wd / static_cast<double>(k_transformer_max_pixels));
        // Rounding down keeps the scaled area within the maximum; the branch for small pictures
        // rounds up to reach the minimum.
        hr = static_cast<std::uint64_t>(std::floor(hd / b / fd)) * f;
        wr = static_cast<std::uint64_t>(std::floor(wd / b / fd)) * f;
    } else if (hr * wr < k_transformer_min_pixels) {
        const double b = std::sqrt(static_cast<double>(k_transformer_min_pixels) / (hd * wd));
        hr = static_cast<std::uint64_t>(std::ceil(hd * b / fd)) * f;
        wr = static_cast<std::uint64_t>(std::ceil(wd * b / fd)) * f;
    }
    // Rounding down can leave 0 for a thin picture's short side.
    hr = std::max(hr, f);
    wr = std::max(wr, f);
    return PictureSize{static_cast<std::uint32_t>(wr), static_cast<std::uint32_t>(hr)};
}

std::uint64_t image_token_count(PictureSize size, std::uint32_t merge) {
    const std::uint64_t m = std::max<std::uint32_t>(merge, 1);
    return (size.height / k_patch_size / m) * (size.width / k_patch_size / m);
}

std::vector<std::int32_t> prompt_ids(const PromptPieces& p, std::uint64_t image_tokens) {
    std::vector<std::int32_t> ids;
    // The 3 covers the sentence start and the two vision marks.
    ids.reserve(p.user.size() + p.instruction.size() + p.assistant.size() + image_tokens + 3);
    ids.push_back(p.begin_of_sentence);
    ids.insert(ids.end(), p.user.begin(), p.user.end());
    ids.push_back(p.vision_start);
    ids.insert(ids.end(), image_tokens, p.image_token);
    ids.push_back(p.vision_end);
    ids.insert(ids.end(), p.instruction.begin(), p.instruction.end());
    ids.insert(ids.end(), p.assistant.begin(), p.assistant.end());
    return ids;
}

std::int32_t stop_token(const TokenLookup& lookup) {
    for (std::string_view text : {"</s>", "<|end_of_sentence|>", "<|endoftext|>"})
        if (auto id = lookup(text)) return *id;
    return 2;
}

// Without a stop token the whole list is kept; 5, 9, 2, 7 with stop 2 gives 5, 9.
std::vector<std::int32_t> before_stop(const std::vector<std::int32_t>& ids, std::int32_t stop) {
    return {ids.begin(), std::find(ids.begin(), ids.end(), stop)};
}

}  // namespace quill::local_ocr

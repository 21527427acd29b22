/*
 * Holds the arithmetic and text rules of the llama.cpp OCR, free of any model state: picture cap,
 * prompt, context and cache sizes, and the handling of repeated output. The repetition functions
 * turn bytes into Unicode scalar values first, so lengths and periods count characters and a cut
 * cannot split one. Malformed bytes are replaced on the way in, not rejected.
 */
#include "local_ocr/llama_ocr_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/saturating.hpp"
#include "core/utf8.hpp"
#include "local_ocr/recognize_request.hpp"

namespace quill::local_ocr {
namespace {

// Scalar values of well-formed UTF-8 (the caller made it so).
std::u32string to_chars(std::string_view valid) {
    std::u32string out;
    // The byte count is an upper bound, since a character takes at least one byte.
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const Utf8Char c = decode_utf8_at(valid, i);
        out.push_back(c.cp);
        i += c.len;
    }
    return out;
}

// Returns a view into the caller's string, which must outlive it; text of white space alone
// becomes empty.
std::u32string_view trimmed(std::u32string_view s) {
    while (!s.empty() && is_unicode_white_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_unicode_white_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string to_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) append_utf8(out, c);
    return out;
}

}  // namespace

std::optional<PictureSize> cap_picture_size(std::uint32_t width, std::uint32_t height) {
    // Widened before multiplying: 70,000 x 70,000 is 4.9 billion, beyond 32 bits.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels <= k_llama_max_pixels) return std::nullopt;
    // The root spreads the reduction over both sides: at four times the cap, s is 0.5 and each
    // side is halved, rounded down but not below 1.
    const double s = std::sqrt(static_cast<double>(k_llama_max_pixels) / static_cast<double>(pixels));
    const auto side = [s](std::uint32_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(static_cast<double>(v) * s)));
    };
    const PictureSize size{side(width), side(height)};
    if (size.width == width && size.height == height) return std::nullopt;
    return size;
}

std::string llama_ocr_prompt(std::string_view marker, std::string_view task) {
    std::string prompt = "<｜hy_begin▁of▁sentence｜><｜hy_place▁holder▁no▁3｜>";
    prompt += marker;
    prompt += task_instruction(OcrEngineKind::llama, task);
    prompt += "<｜hy_User｜>";
    return prompt;
}

Result<std::uint32_t> llama_ocr_context_size(std::uint32_t budget, std::uint64_t picture_tokens,
                                             std::uint64_t n_ctx_train) {
    // A budget of 2,048 and 1,000 prompt tokens give 3,064. Saturating sums keep a huge count
    // huge, so the range check below catches it instead of seeing a wrapped small number.
    const std::uint64_t n_ctx = saturating_add(saturating_add(budget, picture_tokens), 16);
    if (n_ctx > std::numeric_limits<std::uint32_t>::max()) return fail("picture too large");
    if (n_ctx_train < n_ctx)
        return fail("this picture needs " + std::to_string(n_ctx) + " tokens; the model holds " +
                    std::to_string(n_ctx_train));
    return static_cast<std::uint32_t>(n_ctx);
}

std::uint64_t llama_ocr_kv_bytes(std::uint32_t n_ctx, std::uint64_t kv_bytes_per_token, std::uint32_t n_layers) {
    // A per-token size of 0 means unknown; 16,384 bytes per layer and token stand in. 3,064 tokens
    // on 32 layers then give about 1.6 GB.
    if (kv_bytes_per_token != 0) return saturating_mul(n_ctx, kv_bytes_per_token);
    return saturating_mul(saturating_mul(n_ctx, n_layers), 16384);
}

bool tail_repeats(std::string_view output) {
    // Lossy, because the latest token may end in the middle of a UTF-8 character.
    const std::u32string all = to_chars(decode_utf8_lossy(output));
    const std::u32string_view tail =
        std::u32string_view(all).substr(all.size() > 8000 ? all.size() - 8000 : 0);
    const std::size_t n = tail.size();
    if (n < 16) return false;
    // Eight copies must fit in the tail: 24 characters allow periods up to 3, so "ab|" written
    // eight times is found at p = 3.
    const std::size_t most = std::min<std::size_t>(n / 8, 256);
    for (std::size_t p = 1; p <= most; ++p) {
        const std::u32string_view unit = tail.substr(n - p);
        // Blank runs, such as padding or empty lines, do not count as repetition.
        if (std::all_of(unit.begin(), unit.end(), is_unicode_white_space)) continue;
        bool repeats = true;
        for (std::size_t k = 2; k <= 8 && repeats; ++k) repeats = tail.substr(n - k * p, p) == unit;
        if (repeats) return true;
    }
    return false;
}

std::string cut_repetition(std::string_view output) {
    const std::u32string all = to_chars(decode_utf8_lossy(output));
    std::u32string_view text(all);
    const std::size_t n = text.size();
    if (n >= 2000) {
        // The shortest period wins. A run of one character is caught at p = 2, which leaves two of
        // them.
        for (std::size_t p = 2; p <= n / 10; ++p) {
            const std::u32string_view unit = text.substr(n - p);
            std::size_t copies = 1;
            while ((copies + 1) * p <= n && text.substr(n - (copies + 1) * p, p) == unit) ++copies;
            if (copies >= 10) {
                // One copy stays: 2,000 characters ending in 12 copies of a 5-character unit keep
                // 2,000 - 11 x 5 = 1,945.
                text = text.substr(0, n - (copies - 1) * p);
                break;
            }
        }
    }
    return to_utf8(trimmed(text));
}

// Counts characters, not bytes: "é" is two bytes but counts as 1.
std::size_t char_count(std::string_view text) { return to_chars(decode_utf8_lossy(text)).size(); }

std::string trim_text(std::string_view text) {
    const std::u32string all = to_chars(decode_utf8_lossy(text));
    return to_utf8(trimmed(all));
}

}  // namespace quill::local_ocr

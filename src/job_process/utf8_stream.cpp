/*
 * Trims text to its tail, reads unsigned decimals and splits text into words at Unicode white
 * space, stepping by whole characters so that none is cut.
 */
#include "job_process/utf8_stream.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace quill::job_process {

namespace {

// Whether the character at `i` is white space; `len` is its length.
bool space_at(std::string_view t, std::size_t i, std::size_t& len) {
    const Utf8Char c = decode_utf8_at(t, i);
    len = c.len;
    return is_unicode_white_space(c.cp);
}

// Length of the character at `i` (valid UTF-8 assumed).
std::size_t char_len(std::string_view t, std::size_t i) { return decode_utf8_at(t, i).len; }

}  // namespace

void trim_output_tail(std::string& text) {
    if (text.size() <= k_output_tail_bytes) return;
    std::size_t cut = text.size() - k_output_tail_bytes;
    // With 1,048,580 bytes the cut is 4; if a character covers bytes 3 to 5, it is dropped whole
    // and 6 bytes go.
    text.erase(0, utf8_next_char_start(text, cut));
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, so nothing overflows: with max 255, 25 followed by 5
        // passes (25 against 25) and 25 followed by 6 fails (25 against 24). The first test keeps
        // max - digit from wrapping.
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string_view> split_space(std::string_view text) {
    // The views point into text, which must outlive them.
    std::vector<std::string_view> words;
    std::size_t i = 0, len = 0;
    std::optional<std::size_t> start;
    while (i < text.size()) {
        if (space_at(text, i, len)) {
            // No word is open within a run of spaces, so no empty word results.
            if (start) words.push_back(text.substr(*start, i - *start));
            start.reset();
            i += len;
        } else {
            if (!start) start = i;
            i += char_len(text, i);
        }
    }
    if (start) words.push_back(text.substr(*start));
    return words;
}


}  // namespace quill::job_process

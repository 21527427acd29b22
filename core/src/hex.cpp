/*
 * Converts between bytes and hex text, and decodes percent escapes. Both decoders rest on
 * hex_digit_value, which takes either letter case and gives -1 for anything else, while encoding
 * writes lower case.
 */
#include "core/hex.hpp"

namespace quill {
namespace {
constexpr char k_digits[] = "0123456789abcdef";
}  // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

// Decodes every escape; with `strict`, a "%" without two digits after it
// gives none instead of staying as it is.
std::optional<std::string> decode_percents(std::string_view text, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // An escape needs three characters counting the "%": in "a%4" only two are left at
            // index 1, so the digits are not read past the end.
            const bool room = text.size() - i >= 3;
            const int hi = room ? hex_digit_value(text[i + 1]) : -1, lo = room ? hex_digit_value(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, the letter "A". The loop's own step passes the "%",
                // so only the two digits are skipped here.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
            if (strict) return std::nullopt;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

// Without strict no path gives none, so there is always a value to dereference.
std::string percent_decode(std::string_view text) { return *decode_percents(text, false); }

std::optional<std::string> percent_decode_strict(std::string_view text) { return decode_percents(text, true); }

std::string hex_byte(std::uint8_t byte) { return {k_digits[byte >> 4], k_digits[byte & 0x0f]}; }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(k_digits[b >> 4]);
        out.push_back(k_digits[b & 0x0f]);
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    // Two digits make one byte, so an odd length cannot be whole. Empty text gives an empty
    // vector, not none.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace quill

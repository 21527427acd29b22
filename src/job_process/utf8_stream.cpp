#include "job_process/utf8_stream.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace quill::job_process {

namespace {

bool space_at(std::string_view t, std::size_t i, std::size_t& len) {
    const auto b = static_cast<std::uint8_t>(t[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        len = 1;
        return true;
    }
    auto has = [&](std::string_view seq) { return t.substr(i, seq.size()) == seq; };
    if (b == 0xC2 && (has("\xC2\x85") || has("\xC2\xA0"))) {
        len = 2;
        return true;
    }
    if (b == 0xE1 && has("\xE1\x9A\x80")) {
        len = 3;
        return true;
    }
    if (b == 0xE2 && i + 2 < t.size()) {
        const auto b1 = static_cast<std::uint8_t>(t[i + 1]), b2 = static_cast<std::uint8_t>(t[i + 2]);
        if ((b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
            (b1 == 0x81 && b2 == 0x9F)) {
            len = 3;
            return true;
        }
    }
    if (b == 0xE3 && has("\xE3\x80\x80")) {
        len = 3;
        return true;
    }
    return false;
}

// Length of the character at `i` (valid UTF-8 assumed).
std::size_t char_len(std::string_view t, std::size_t i) {
    const auto b = static_cast<std::uint8_t>(t[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return std::min(n, t.size() - i);
}

}  // namespace

void trim_output_tail(std::string& text) {
    if (text.size() <= k_output_tail_bytes) return;
    std::size_t cut = text.size() - k_output_tail_bytes;
    while (cut < text.size() && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
}

std::string_view trim_space_start(std::string_view text) {
    std::size_t begin = 0, len = 0;
    while (begin < text.size() && space_at(text, begin, len)) begin += len;
    return text.substr(begin);
}

std::string_view trim_space(std::string_view text) {
    text = trim_space_start(text);
    // Forward again: the end of the last character that is not space.
    std::size_t end = 0, i = 0, len = 0;
    while (i < text.size()) {
        if (space_at(text, i, len)) {
            i += len;
        } else {
            i += char_len(text, i);
            end = i;
        }
    }
    return text.substr(0, end);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string_view> split_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0, len = 0;
    std::optional<std::size_t> start;
    while (i < text.size()) {
        if (space_at(text, i, len)) {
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

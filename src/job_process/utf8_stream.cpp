#include "job_process/utf8_stream.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace quill {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

enum class Scan { valid, incomplete, invalid };

// Looks at the sequence starting at `text[i]`: its length when it is valid,
// the length of its maximal invalid subpart, or `incomplete` when the text
// ends inside a sequence that could still become valid.
Scan scan_one(std::string_view text, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    if (b0 < 0x80) {
        length = 1;
        return Scan::valid;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        length = 1;
        return Scan::invalid;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= text.size()) return Scan::incomplete;
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            length = k;
            return Scan::invalid;
        }
    }
    length = need;
    return Scan::valid;
}

// Decodes `text` into `out`; returns where an incomplete tail begins (or the
// size when there is none). With `lossy_tail`, that tail is replaced too.
std::size_t decode_into(std::string_view text, std::string& out, bool lossy_tail) {
    std::size_t i = 0, run = 0;  // run: start of the current valid stretch
    while (i < text.size()) {
        // Plain ASCII, eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= text.size()) break;
        std::size_t len = 0;
        switch (scan_one(text, i, len)) {
        case Scan::valid:
            i += len;
            break;
        case Scan::invalid:
            out.append(text.substr(run, i - run));
            out.append(k_replacement);
            i += len;
            run = i;
            break;
        case Scan::incomplete:
            out.append(text.substr(run, i - run));
            if (!lossy_tail) return i;
            out.append(k_replacement);
            return text.size();
        }
    }
    out.append(text.substr(run));
    return text.size();
}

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

std::string decode_utf8_stream(std::string& pending, std::string_view bytes) {
    std::string out;
    if (pending.empty()) {  // the usual case: decode straight from the piece
        out.reserve(bytes.size());
        const std::size_t keep = decode_into(bytes, out, false);
        pending.assign(bytes.substr(keep));
        return out;
    }
    pending.append(bytes);
    out.reserve(pending.size());
    const std::size_t keep = decode_into(pending, out, false);
    pending.erase(0, keep);
    return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_into(bytes, out, true);
    return out;
}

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

std::string path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace quill

/*
 * Validates, decodes, counts, cuts, trims and encodes UTF-8 text. Validation and the two decoders
 * that build strings share scan_one(), which classifies one sequence at a time, while trimming
 * reads code points through decode_utf8_at(). Malformed input never fails a decoder: it becomes a
 * replacement character, except that the stream decoder holds back an unfinished tail until more
 * bytes arrive.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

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
    // Lead bytes outside the three ranges are refused alone: 0xC0 and 0xC1 could only start
    // overlong forms, 0xF5 and up would pass U+10FFFF, and 0x80 to 0xBF are continuations without
    // a lead.
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // The narrowed second byte rules out overlong forms (after E0 and F0), surrogates (after
        // ED) and values above U+10FFFF (after F4).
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
            // The offending byte is not consumed, as it may start a character: in E2 82 41 the
            // length is 2 and 41 is scanned next.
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
            // A set top bit in any of the eight bytes means non-ASCII. `i` stays at the start of
            // the word, and scan_one() steps through it.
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
            // Valid text is copied in whole stretches, only when something interrupts it, and
            // `run` then restarts behind the bad bytes.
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

}  // namespace

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        if (scan_one(s, i, len) != Scan::valid) return false;
        i += len;
    }
    return true;
}

std::string decode_utf8_stream(std::string& pending, std::string_view bytes) {
    std::string out;
    if (pending.empty()) {  // the usual case: decode straight from the piece
        out.reserve(bytes.size());
        const std::size_t keep = decode_into(bytes, out, false);
        // What stays behind is an unfinished sequence of at most three bytes.
        pending.assign(bytes.substr(keep));
        return out;
    }
    // With E2 82 pending and AC arriving, the joined bytes decode to U+20AC and `pending` ends up
    // empty.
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

// `i` must be below s.size(). Malformed or cut-off bytes give U+FFFD with length 1, so a caller
// advances byte by byte; a genuine U+FFFD has length 3.
Utf8Char decode_utf8_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    const std::size_t left = s.size() - i;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left >= 2 && continuation(at(1))) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left >= 3 && continuation(at(1)) && continuation(at(2))) {
            const char32_t cp = ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
            // Only the continuation bits were tested so far, so overlong forms and surrogates are
            // refused here by value.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left >= 4 && continuation(at(1)) && continuation(at(2)) && continuation(at(3))) {
            const char32_t cp = ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
            if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
        }
    }
    return {0xFFFD, 1};
}

std::size_t utf8_char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += !is_utf8_continuation(c);
    return n;
}

// Stops at the start of character n + 1, so the last kept character is whole: for "aéb" and n = 2
// the result is 3 bytes. Shorter text comes back complete. The result is a view into `text`.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t count = 0, i = 0;
    for (; i < text.size(); ++i) {
        if (!is_utf8_continuation(text[i])) {
            if (count == n) break;
            ++count;
        }
    }
    return text.substr(0, i);
}

std::string_view trim_unicode_white_space_start(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char c = decode_utf8_at(text, begin);
        if (!is_unicode_white_space(c.cp)) break;
        begin += c.len;
    }
    return text.substr(begin);
}

std::string_view trim_unicode_white_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = utf8_char_start(text, end - 1);
        const Utf8Char c = decode_utf8_at(text, start);
        // A character cut short by the end, or bytes that are none, end it.
        if (start + c.len != end || !is_unicode_white_space(c.cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view text) {
    return trim_unicode_white_space_end(trim_unicode_white_space_start(text));
}

// The thresholds pick the shortest form: 0x20AC is below 0x10000 and gives E2 82 AC. Values above
// 0x10FFFF become the replacement character.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.append(k_replacement);
    }
}

// File names on Linux can hold arbitrary bytes, so the text may differ from the path and then no
// longer names the same file.
std::string path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace quill

// UTF-8: the validity test, the lossy decoder, the decoder for a byte
// stream that arrives in pieces, one code point read or written, counting
// and cutting by characters, character boundaries, the White_Space property
// and trimming by it, and paths as text.
//
// Valid means well-formed (RFC 3629): no overlong forms, no surrogates,
// nothing above U+10FFFF. The decoders replace what is not valid with
// U+FFFD, one per maximal invalid subpart (the usual "substitution of
// maximal subparts" practice). Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill {

bool is_valid_utf8(std::string_view bytes);

// Decodes every byte, an incomplete character at the end included (as one
// U+FFFD).
std::string decode_utf8_lossy(std::string_view bytes);

// Appends `bytes` to `pending` and returns the text that is complete so far.
// A multi-byte character cut at the end stays in `pending` and comes out
// whole with the next piece; invalid bytes come out as U+FFFD at once. What
// is left pending at the end of the stream goes to decode_utf8_lossy.
std::string decode_utf8_stream(std::string& pending, std::string_view bytes);

// The code point starting at `text[i]` and its length in bytes; a byte that
// starts no valid sequence reads as U+FFFD of length 1. `i` < text.size().
struct Utf8Char {
    char32_t cp;
    std::size_t len;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t i);

// The number of characters of valid UTF-8: the bytes that begin one.
std::size_t utf8_char_count(std::string_view text);

// The first `n` characters of valid UTF-8 (all of it when it has fewer).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// Appends the UTF-8 form of `c`. A surrogate gets the three-byte form of
// its value (JSON escapes may carry one alone); a value past U+10FFFF
// appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// Unicode's White_Space property.
constexpr bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// `text` without the White_Space characters at its start, its end, or both;
// the view points into `text`. Bytes that are not valid UTF-8 are not white
// space.
std::string_view trim_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space_start(std::string_view text);
std::string_view trim_unicode_white_space_end(std::string_view text);

// A byte inside a multi-byte character, never the first of one.
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Character boundaries: from byte `i` back to the first byte of its
// character, never below `floor` (`i` < text.size()); and from byte `i`
// forward to the next byte that begins one, or the end.
constexpr std::size_t utf8_char_start(std::string_view text, std::size_t i, std::size_t floor = 0) {
    while (i > floor && is_utf8_continuation(text[i])) --i;
    return i;
}
constexpr std::size_t utf8_next_char_start(std::string_view text, std::size_t i) {
    while (i < text.size() && is_utf8_continuation(text[i])) ++i;
    return i;
}

// A path as text for messages, replies and keys, invalid bytes replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace quill

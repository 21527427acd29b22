/*
 * Encodes bytes as padded base64 and decodes it strictly. Decoding makes two passes: check
 * validates the whole text and gives the padding count, from which base64_decoded_size gets the
 * exact output size, and decode_base64 then fills a buffer of that size without testing characters
 * again. has_base64_shape is the lighter test against a known byte count and leaves the last
 * character's spare bits unexamined.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdio>

namespace quill {
namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t k_invalid = 0xff;

// Inverts k_alphabet at compile time. There is an entry for each byte value, so a lookup needs no
// range test, and k_invalid cannot clash with a real value, which is at most 63.
constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> v{};
    v.fill(k_invalid);
    for (std::uint8_t i = 0; i < 64; ++i) v[static_cast<unsigned char>(k_alphabet[i])] = i;
    return v;
}
constexpr auto k_values = make_values();

// The cast matters where char is signed: a byte such as 0xC3 would otherwise be a negative index.
std::uint8_t value_of(char c) { return k_values[static_cast<unsigned char>(c)]; }

// How a character outside the alphabet is shown in a message: visible ASCII
// as itself, anything else as its byte value.
std::string shown(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7f) return std::string("'") + c + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

// Checks everything decode_base64 checks and gives the padding count.
Result<std::size_t> check(std::string_view text) {
    if (text.size() % 4 != 0)
        return fail("base64 text of " + std::to_string(text.size()) +
                    " characters is not whole 4-character groups (padding missing or extra characters)");
    // At most two "=" count as padding. In "====" the body is the first two characters, so the
    // loop reports padding before the end at offset 0. Empty text has no body and passes.
    const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    const std::size_t body = text.size() - pad;
    for (std::size_t i = 0; i < body; ++i) {
        if (value_of(text[i]) == k_invalid) {
            if (text[i] == '=') return fail("padding \"=\" before the end of base64 text at offset " + std::to_string(i));
            return fail(shown(text[i]) + " at offset " + std::to_string(i) + " is not a base64 character");
        }
    }
    if (pad > 0) {
        // The last data character carries 2 (one "=") or 4 (two "=") bits
        // past the data; canonical text has them zero.
        const std::uint8_t last = value_of(text[body - 1]);
        // "QQ==" passes, as Q is 16 and its low four bits are zero. "QR==" is refused: R is 17,
        // which would decode to the same byte, so one value would have two spellings.
        const std::uint8_t stray = pad == 1 ? (last & 0x03) : (last & 0x0f);
        if (stray != 0)
            return fail("base64 character at offset " + std::to_string(body - 1) +
                        " has bits set past the end of the data");
    }
    return pad;
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize(base64_length(bytes.size()));
    std::size_t o = 0, i = 0;
    // Three bytes make 24 bits, cut into four 6-bit values: "Man" is 0x4D616E, which gives 19, 22,
    // 5, 46 and so "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[o++] = k_alphabet[v >> 18];
        out[o++] = k_alphabet[(v >> 12) & 63];
        out[o++] = k_alphabet[(v >> 6) & 63];
        out[o++] = k_alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left over gives two characters and "==", two bytes give three and "=". The
        // missing low bits stay zero, which is what check demands of the last character.
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out[o++] = k_alphabet[v >> 18];
        out[o++] = k_alphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? k_alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

std::string encode_base64(std::string_view bytes) {
    return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::uint64_t> base64_decoded_size(std::string_view text) {
    auto pad = check(text);
    if (!pad) return fail(std::move(pad.error()));
    // Eight characters with one "=" give 8 / 4 * 3 - 1 = 5 bytes.
    return text.size() / 4 * 3 - *pad;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    auto size = base64_decoded_size(text);
    if (!size) return fail(std::move(size.error()));
    std::vector<std::uint8_t> out(*size);
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // A padding character counts as 0: its bits fall into no output byte.
        auto bits = [&](std::size_t k) -> std::uint32_t { return text[k] == '=' ? 0 : value_of(text[k]); };
        const std::uint32_t v = (bits(i) << 18) | (bits(i + 1) << 12) | (bits(i + 2) << 6) | bits(i + 3);
        out[o++] = static_cast<std::uint8_t>(v >> 16);
        // Only the last group can run short, and padding is at most two, so the group's first byte
        // needs no test while the other two do.
        if (o < out.size()) out[o++] = static_cast<std::uint8_t>(v >> 8);
        if (o < out.size()) out[o++] = static_cast<std::uint8_t>(v);
    }
    return out;
}

bool has_base64_shape(std::string_view text, std::uint64_t n) {
    if (text.size() != base64_length(n)) return false;
    // n = 4 leaves a remainder of 1 and needs 2 padding characters; the outer % 3 turns the 3 of a
    // whole group into 0.
    const std::size_t pad = static_cast<std::size_t>((3 - n % 3) % 3);
    const std::size_t body = text.size() - pad;
    for (std::size_t i = 0; i < body; ++i)
        if (value_of(text[i]) == k_invalid) return false;
    for (std::size_t i = body; i < text.size(); ++i)
        if (text[i] != '=') return false;
    return true;
}

}  // namespace quill

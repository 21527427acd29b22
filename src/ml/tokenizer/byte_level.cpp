/*
 * Maps the 256 byte values to characters and back, for vocabularies that spell raw bytes as text.
 * One table, built on first use and read-only afterwards, backs both directions, so spelling bytes
 * and reading them back agree. Reading back stops at the first character outside the alphabet and
 * gives no result.
 */
#include "byte_level.hpp"

#include "ml/tokenizer.hpp"

#include "unicode.hpp"

namespace quill::ml::tok {
namespace {

struct Tables {
    std::array<std::string, 256> chars;
    std::array<char32_t, 256> code{};
    Tables() {
        int n = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            // The bytes that are not printable are numbered from 0 in ascending order and get 256
            // plus that number: byte 0 becomes U+0100 and the space, byte 32, becomes U+0120.
            code[b] = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
            append_utf8(chars[b], code[b]);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

const std::array<std::string, 256>& byte_level_chars() { return tables().chars; }

std::optional<std::uint8_t> byte_of_char(char32_t c) {
    if (c < 256) {
        const bool printable = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF);
        if (printable) return static_cast<std::uint8_t>(c);
        return std::nullopt;
    }
    if (c >= 256 + 68) return std::nullopt;  // 68 bytes are not printable
    for (int b = 0; b < 256; ++b)
        if (tables().code[b] == c) return static_cast<std::uint8_t>(b);
    return std::nullopt;
}

std::string to_byte_level(std::string_view bytes) {
    const auto& chars = tables().chars;
    std::string out;
    // The highest code is 323, which takes two bytes in UTF-8, so twice the size is enough.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) out += chars[static_cast<unsigned char>(c)];
    return out;
}

}  // namespace quill::ml::tok

namespace quill::ml {

std::optional<std::string> byte_level_bytes(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size();) {
        const Utf8Char d = decode_utf8_at(token, i);
        auto b = tok::byte_of_char(d.cp);
        if (!b) return std::nullopt;
        out += static_cast<char>(*b);
        i += d.len;
    }
    return out;
}

}  // namespace quill::ml

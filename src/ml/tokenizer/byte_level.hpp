// The byte-level alphabet: each of the 256 byte values stands for one
// printable character (printable Latin-1 bytes for themselves, the others
// for U+0100 onwards), so any byte string is a string of such characters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::ml::tok {

// The UTF-8 of the character standing for each byte.
const std::array<std::string, 256>& byte_level_chars();
// The byte a character stands for, or none.
std::optional<std::uint8_t> byte_of_char(char32_t c);

// `bytes` spelled in the byte-level alphabet.
std::string to_byte_level(std::string_view bytes);

}  // namespace quill::ml::tok

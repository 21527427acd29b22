// Hexadecimal digits: lower-case hexadecimal text of bytes (two digits per
// byte, high nibble first, no separator or prefix), its reverse, one digit's
// value, and percent-decoding (lenient or strict). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

std::string hex_byte(std::uint8_t byte);
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// The bytes of an even-length text of hexadecimal digits (either case), or
// none.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Each "%" followed by two hexadecimal digits becomes that byte; anything
// else, a "%" without two digits after it included, stays as it is. The
// result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// The same, but none when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace quill

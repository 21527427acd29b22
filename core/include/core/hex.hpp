// Lower-case hexadecimal text of bytes: two digits per byte, high nibble
// first, no separator or prefix. Thread-safe.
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

}  // namespace quill

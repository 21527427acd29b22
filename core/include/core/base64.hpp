// Standard base64: the alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/" with
// "=" padding, as RFC 4648 gives it. The decoder is strict and canonical:
// the text is whole 4-character groups, padding is present where the data
// ends inside a group and only there, the bits after the data in the last
// character are zero, and nothing else (no white space, no "-" or "_", no
// line breaks) is accepted. Callers whose input may carry surrounding white
// space trim it before decoding. Thread-safe; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill {

// The length of the padded base64 text of `n` bytes: 4 * ceil(n / 3). Valid
// for any n below 2^64 / 4 * 3.
constexpr std::uint64_t base64_length(std::uint64_t n) { return 4 * (n / 3 + (n % 3 != 0)); }

// The padded base64 text of `bytes`.
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);

// The decoded bytes of a canonical base64 text, or a message that names the
// first fault and its character offset. The empty text decodes to no bytes.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The number of bytes `text` decodes to, with every check of decode_base64
// but nothing decoded or allocated.
Result<std::uint64_t> base64_decoded_size(std::string_view text);

// True when `text` has the shape of the base64 of exactly `n` bytes: its
// length is base64_length(n), the characters before the padding are of the
// alphabet and the (3 - n % 3) % 3 last ones are "=". The bits after the
// data are not looked at; for text that is stored and joined rather than
// decoded (upload chunks), where a full decode would cost time for nothing.
bool has_base64_shape(std::string_view text, std::uint64_t n);

}  // namespace quill

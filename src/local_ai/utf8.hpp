// UTF-8 as text from outside comes: checked, repaired (each maximal invalid
// subpart becomes U+FFFD, as the WHATWG decoder does) and decoded in pieces
// that may end inside a character.
//
// Thread-safe: the functions are pure; a Utf8StreamDecoder belongs to one
// user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quill {

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes a stream of byte pieces into whole characters. Bytes that end
// inside a multi-byte character stay in the decoder until a later piece
// completes them (or shows they are invalid, which gives U+FFFD).
class Utf8StreamDecoder {
public:
    // The text of every character completed by `bytes` (not final: an
    // unfinished character at the end is kept).
    std::string feed(std::string_view bytes);
    // Bytes held back for an unfinished character.
    std::size_t pending() const { return seen_; }

private:
    void decode_byte(unsigned char b, std::string& out);

    std::uint32_t code_point_ = 0;
    int needed_ = 0;  // continuation bytes still expected
    int seen_ = 0;    // bytes of the current character so far
    unsigned char lower_ = 0x80, upper_ = 0xbf;
};

}  // namespace quill

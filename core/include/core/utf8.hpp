// UTF-8: the validity test, the lossy decoder, the decoder for a byte
// stream that arrives in pieces, and paths as text.
//
// Valid means well-formed (RFC 3629): no overlong forms, no surrogates,
// nothing above U+10FFFF. The decoders replace what is not valid with
// U+FFFD, one per maximal invalid subpart (the usual "substitution of
// maximal subparts" practice). Pure functions; thread-safe.
#pragma once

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

// A path as text for messages, replies and keys, invalid bytes replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace quill

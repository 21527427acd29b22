// UTF-8 text from a byte stream that arrives in pieces, and the text helpers
// shared by the readers of child output.
//
// Invalid sequences become U+FFFD, one per maximal invalid subpart (the
// usual "substitution of maximal subparts" practice). Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// Appends `bytes` to `pending` and returns the text that is complete so far.
// A multi-byte character cut at the end stays in `pending` and comes out
// whole with the next piece; invalid bytes come out as U+FFFD at once.
std::string decode_utf8_stream(std::string& pending, std::string_view bytes);

// Decodes every byte, an incomplete character at the end included (as one
// U+FFFD). Used for what is left pending at the end of a stream.
std::string decode_utf8_lossy(std::string_view bytes);

// A path as text for messages and replies, invalid bytes replaced.
std::string path_text(const std::filesystem::path& path);

// Keeps at most the last 1,048,576 bytes of valid UTF-8 `text`, cut on the
// first character boundary at or after the cut point.
inline constexpr std::size_t k_output_tail_bytes = 1'048'576;
void trim_output_tail(std::string& text);

// White space as Unicode defines it (ASCII space, tab, line breaks, and the
// wide and no-break spaces), on valid UTF-8 text.
std::string_view trim_space(std::string_view text);
std::string_view trim_space_start(std::string_view text);
std::vector<std::string_view> split_space(std::string_view text);

// An unsigned decimal in its usual textual form: digits with an optional
// leading "+" and nothing else, no greater than `max`; none otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace quill

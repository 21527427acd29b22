// The name under which a file the page sends is stored as a work file.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quill::round_trip {

// Decodes %XX escapes (either case) byte by byte; a "%" that does not start
// a complete escape is kept as written. The bytes become text with invalid
// UTF-8 replaced by U+FFFD. Never fails.
std::string percent_decode_name(std::string_view text);

// The work-file name for a decoded name: its last path component (after "/"
// or "\"), trimmed, with control characters, '"', '*', ':', '<', '>', '?'
// and '|' replaced by "_", leading dots and "~$" dropped, the stem cut to 110
// characters and then to 248 bytes where a character begins (empty:
// "file"), and the extension lower-cased. Fails with "that kind of file
// can't be sent to another app" when the extension is not a round-trip kind.
Result<std::string> work_file_name(std::string_view decoded);

inline constexpr std::size_t k_max_stem_chars = 110;
// File names hold at most 255 bytes; the stem leaves room for the longest
// name saved beside the work file, Blender's "<stem>.blend1" and its
// temporary "<stem>.blend@".
inline constexpr std::size_t k_max_stem_bytes = 255 - 7;

}  // namespace quill::round_trip

// What the AI may name as the file to read, and how the consent dialog
// shows that name. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quill::ai_read {

inline constexpr std::size_t k_max_path_chars = 1024;

// The path without white space at its two ends, or the reason it cannot
// name a local file: "no path given", "that path is too long" (more than
// 1,024 characters, not bytes), "only a file on this computer can be read"
// (a network path), "give the file's full path" (not beginning with "/").
// `text` must be UTF-8.
Result<std::string> check_ai_read_path(std::string_view text);

// After leading white space: "\\?\UNC\" (or "unc") is a network path,
// any other "\\?\" path is not, any other text beginning with two
// backslashes is.
bool is_network_path(std::string_view text);

// The path between double quotes, with a quote inside written \" and every
// control, invisible or direction-changing character (below U+0020,
// U+007F..U+009F, U+200B..U+200F, U+2028..U+202E, U+2060..U+2069, U+FEFF)
// written \u{XXXX} (upper-case, at least four digits), so that nothing can
// disguise the name the user approves. Invalid UTF-8 shows as U+FFFD.
std::string quote_path_for_dialog(std::string_view path);

}  // namespace quill::ai_read

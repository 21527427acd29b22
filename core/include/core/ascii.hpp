// ASCII case folding that no locale changes: only 'A' to 'Z' move, every
// other byte (UTF-8 sequences included) stays as it is. For names whose
// case does not count (HTTP fields and methods, file extensions).
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quill {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace quill

// Text helpers of the round-trip rules: UTF-8 checks, Unicode white space,
// and lower-casing with Unicode's full rules (ASCII-only folding is
// core/ascii.hpp).
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace quill::round_trip {

// Every code point lower-cased with Unicode's rules (U+0130 becomes "i"
// with a combining dot, as the full mapping has it). `text` must be UTF-8.
std::string unicode_lower(std::string_view text);

}  // namespace quill::round_trip

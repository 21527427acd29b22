// The text helpers shared by the readers of child output (the UTF-8
// decoders themselves are core/utf8.hpp). Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace quill::job_process {

// Keeps at most the last 1,048,576 bytes of valid UTF-8 `text`, cut on the
// first character boundary at or after the cut point.
inline constexpr std::size_t k_output_tail_bytes = 1'048'576;
void trim_output_tail(std::string& text);

std::vector<std::string_view> split_space(std::string_view text);

// An unsigned decimal in its usual textual form: digits with an optional
// leading "+" and nothing else, no greater than `max`; none otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace quill::job_process

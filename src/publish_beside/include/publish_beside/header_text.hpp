// Request header values as the page sends them: percent-encoded UTF-8.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "core/result.hpp"

namespace quill::publish_beside {

// quill::percent_decode_strict, and none as well when the result is not
// valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

// The decoded value of the header `name`, or "missing <name>" when it is
// absent, not visible ASCII or does not decode.
Result<std::string> header_text(const commands::CommandCall& call, std::string_view name);

}  // namespace quill::publish_beside

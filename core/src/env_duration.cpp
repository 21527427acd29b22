/*
 * Reads an environment variable as a whole number of milliseconds; unset, empty, signed, padded or
 * out-of-range text gives none.
 */
#include "core/env_duration.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace quill {

std::optional<std::chrono::milliseconds> milliseconds_from_env(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    unsigned long long value = 0;
    const char* end = text + std::strlen(text);
    auto [stop, ec] = std::from_chars(text, end, value);
    // Requiring the parse to reach the end refuses "250ms", where it stops at the "m".
    if (ec != std::errc{} || stop != end) return std::nullopt;
    // The duration counts in a signed type, so a larger value would turn negative in the cast
    // below.
    if (value > static_cast<unsigned long long>(std::numeric_limits<std::chrono::milliseconds::rep>::max()))
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(value));
}

}  // namespace quill

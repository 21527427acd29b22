// Numbers as text for other programs and for files. The C library's printf
// and strtod follow LC_NUMERIC, which GTK's start-up takes from the desktop
// (a decimal comma under de_DE); these never do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill {

// `value` with exactly `decimals` digits after a '.', rounded to nearest
// (12.34 with 1 gives "12.3"; 10 with 1 gives "10.0"). Not finite: "nan",
// "inf" or "-inf".
std::string fixed_decimal(double value, int decimals);

// The whole of `text` as a decimal number with a '.' point, or none.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace quill

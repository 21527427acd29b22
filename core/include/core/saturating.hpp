// Unsigned 64-bit arithmetic that stops at the largest value instead of
// wrapping: sizes and budgets that add up file, cache and memory figures
// from outside input. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <limits>

namespace quill {

inline constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > k_u64_max - b ? k_u64_max : a + b; }

// `a` less `b`, or 0 when `b` is the larger.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > k_u64_max / a ? k_u64_max : a * b;
}

// `value` times `factor`, rounded down: 0 for a result that is not positive
// (or not a number), the largest value for one at or past it.
constexpr std::uint64_t saturating_scale(std::uint64_t value, double factor) {
    const double scaled = static_cast<double>(value) * factor;
    if (!(scaled > 0)) return 0;
    if (scaled >= 18446744073709551615.0) return k_u64_max;
    return static_cast<std::uint64_t>(scaled);
}

}  // namespace quill

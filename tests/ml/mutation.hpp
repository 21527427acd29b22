// Bounded mutation loops over a valid fixture, for readers of outside files:
// every truncation, flipped bytes and inflated length or dimension fields at
// every offset. The reader under test must answer each variant with a value
// or a message; a crash, a hang or an oversized allocation fails the run
// (the sanitizer build catches the first, ctest's timeout the second, and
// allocation_watch the third for allocations made through operator new).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quill::test {

// The largest single operator new request since the last reset.
std::size_t largest_allocation();
void reset_largest_allocation();

struct MutationStats {
    std::size_t variants = 0;
    std::size_t accepted = 0;
    std::size_t refused = 0;
};

// Runs `read` over variants of `fixture`; `read` returns true when the
// reader accepted the bytes, false when it refused them with a non-empty
// message (it asserts that itself). `budget` bounds the number of variants.
inline MutationStats run_mutations(const std::vector<std::uint8_t>& fixture,
                                   const std::function<bool(const std::vector<std::uint8_t>&)>& read,
                                   std::size_t budget = 6000) {
    MutationStats stats;
    auto run = [&](const std::vector<std::uint8_t>& v) {
        if (stats.variants >= budget) return;
        ++stats.variants;
        (read(v) ? stats.accepted : stats.refused)++;
    };
    const std::size_t n = fixture.size();
    // Truncations: every length for small fixtures, spread evenly otherwise.
    const std::size_t cut_step = std::max<std::size_t>(1, n / 400);
    for (std::size_t len = 0; len < n; len += cut_step) run({fixture.begin(), fixture.begin() + len});
    // Byte flips at spread positions, denser near the start where headers are.
    const std::size_t flip_step = std::max<std::size_t>(1, n / 800);
    for (std::size_t i = 0; i < n; i += (i < 256 ? 1 : flip_step)) {
        for (std::uint8_t x : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
            auto v = fixture;
            v[i] ^= x;
            run(v);
        }
    }
    // Inflated 16- and 32-bit fields in either byte order, and a 64-bit one.
    const std::uint32_t big32[] = {0xffffffffu, 0x80000000u, 0x7fffffffu, 0x0000ffffu,
                                   static_cast<std::uint32_t>(n + 1)};
    const std::size_t field_step = std::max<std::size_t>(1, n / 300);
    for (std::size_t i = 0; i + 4 <= n; i += (i < 128 ? 1 : field_step)) {
        for (auto value : big32) {
            auto le = fixture, be = fixture;
            for (int b = 0; b < 4; ++b) {
                le[i + b] = static_cast<std::uint8_t>(value >> (8 * b));
                be[i + b] = static_cast<std::uint8_t>(value >> (8 * (3 - b)));
            }
            run(le);
            run(be);
        }
        auto wide = fixture;
        wide[i] = 0xff;
        wide[i + 1] = 0xff;
        run(wide);
    }
    for (std::size_t i = 0; i + 8 <= std::min<std::size_t>(n, 64); ++i) {
        auto v = fixture;
        for (int b = 0; b < 8; ++b) v[i + b] = b == 7 ? 0x7f : 0xff;
        run(v);
    }
    return stats;
}

}  // namespace quill::test

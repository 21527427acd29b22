// The engine's seeded noise: xoshiro256** (state from the seed through
// splitmix64) and Box-Muller pairs of standard normal values, so the same
// seed gives the same starting and ancestral noise on every machine.
//
// One generator is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quill::image {

class NoiseGenerator {
public:
    explicit NoiseGenerator(std::uint64_t seed);

    // The next 64 random bits.
    std::uint64_t next_u64();
    // A uniform double in (0, 1]: never 0, so its logarithm is finite.
    double next_unit();
    // A standard normal value; values come in Box-Muller pairs, the cosine
    // one first.
    double next_normal();
    // Fills `out` with standard normal values in order.
    void fill_normal(std::span<float> out);

private:
    std::array<std::uint64_t, 4> s_{};
    double spare_ = 0.0;
    bool has_spare_ = false;
};

}  // namespace quill::image

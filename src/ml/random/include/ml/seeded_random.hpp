// The engines' seeded random source: xoshiro256** with its state drawn from
// the seed through splitmix64, and Box-Muller pairs of standard normal
// values, so that the same seed gives the same stream on every machine.
// Stored seeds replay pictures and voices: the stream must never change.
//
// One generator is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quill::ml {

// One step of splitmix64: advances `state` and returns its next output.
constexpr std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed);

    // The next 64 random bits.
    std::uint64_t next_u64();
    // A uniform double in [0, 1) from the top 53 bits.
    double next_uniform();
    // A uniform double in (0, 1] from the top 53 bits: never 0, so its
    // logarithm is finite.
    double next_unit();
    // A standard normal value; values come in Box-Muller pairs (drawn with
    // next_unit), the cosine one first.
    double next_normal();
    // Fills `out` with standard normal values in order.
    void fill_normal(std::span<float> out);

private:
    std::array<std::uint64_t, 4> s_{};
    double spare_ = 0.0;
    bool has_spare_ = false;
};

}  // namespace quill::ml

// The random source of the fixture writers: splitmix64, small, fast and the
// same on every machine, so that the same seed gives byte-identical model
// files (the committed goldens were computed from them).
#pragma once

#include <cstdint>

namespace quill::fixtures {

struct Prng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1), from the top 53 bits.
    float symmetric() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0); }
};

}  // namespace quill::fixtures

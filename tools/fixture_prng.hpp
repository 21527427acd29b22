// The random source of the fixture writers: the engines' splitmix64 step,
// small, fast and the same on every machine, so that the same seed gives
// byte-identical model files (the committed goldens were computed from them).
#pragma once

#include <cstdint>

#include "ml/seeded_random.hpp"

namespace quill::fixtures {

struct Prng {
    std::uint64_t state;
    std::uint64_t next() { return ml::splitmix64(state); }
    // Uniform in [-1, 1), from the top 53 bits.
    float symmetric() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0); }
};

}  // namespace quill::fixtures

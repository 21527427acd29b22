// The sampler of the speech decoder: each draw divides the logits by the
// temperature (0.7), takes the softmax, keeps the smallest set of most
// likely codes whose probabilities add up to at least 0.9 (nucleus) and
// draws one code of that set from a seeded generator. The same seed gives
// the same sequence of draws on every machine.
//
// A CodeSampler belongs to one synthesis on one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ml/seeded_random.hpp"

namespace quill::local_tts {

inline constexpr float k_tts_temperature = 0.7f;
inline constexpr float k_tts_top_p = 0.9f;

// The codes of the nucleus of `probabilities` (which sum to 1), most likely
// first; of equal probabilities the lower code comes first. Never empty for
// a non-empty input.
std::vector<std::uint32_t> nucleus_codes(std::span<const float> probabilities, float top_p);

// softmax(logits / temperature), computed in double precision.
std::vector<float> tempered_softmax(std::span<const float> logits, float temperature);

class CodeSampler {
public:
    explicit CodeSampler(std::uint64_t seed);

    // One code drawn from the nucleus of tempered_softmax(logits). `logits`
    // must not be empty.
    std::uint32_t draw(std::span<const float> logits);

    // A uniform value in [0, 1) (53 bits), the next of the sequence.
    double next_uniform();

private:
    ml::SeededRandom random_;
};

}  // namespace quill::local_tts

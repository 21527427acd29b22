// The delay pattern of the speech decoder: codebook c runs c steps behind
// codebook 0, so at every step the decoder sees the codes its codebooks
// will need. A pattern of `length` steps holds, for codebook c, the start
// code at steps 0..c, the padding code at the last (codebooks - 1 - c)
// steps, and -1 (free: the sampled code stands) in between. Below
// 2 x codebooks - 1 steps there is no room for a pattern and every step is
// free.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "local_tts/parler_model.hpp"

namespace quill::local_tts {

struct DelayPattern {
    int codebooks = 0;
    int length = 0;
    std::vector<std::int32_t> forced;  // codebooks x length, row per codebook; -1 where free
    std::int32_t at(int codebook, int step) const {
        return forced[static_cast<std::size_t>(codebook) * static_cast<std::size_t>(length) +
                      static_cast<std::size_t>(step)];
    }
};

DelayPattern build_delay_pattern(int codebooks, int length, std::int32_t start_code, std::int32_t pad_code);

// `ids` (codebooks x steps, steps <= pattern.length) with the pattern's
// forced codes put in.
std::vector<std::int32_t> apply_delay_pattern(const std::vector<std::int32_t>& ids, int steps,
                                              const DelayPattern& pattern);

// Undoes the delay of `ids` (codebooks x steps, the pattern already
// applied): codebook c keeps steps c+1 .. steps-codebooks+c, so every
// codebook has steps - codebooks frames; frames in which any codebook holds
// a code of `codebook_size` or more (start, end, padding) are dropped.
CodeTable revert_delay_pattern(const std::vector<std::int32_t>& ids, int codebooks, int steps, int codebook_size);

}  // namespace quill::local_tts

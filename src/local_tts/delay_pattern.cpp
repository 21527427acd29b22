/*
 * Builds, applies and undoes the staggering of codebooks over decoder steps. build_delay_pattern
 * marks the forced positions, apply_delay_pattern writes them over sampled codes, and
 * revert_delay_pattern realigns the result into frames; the tables hold one row per codebook.
 */
#include "local_tts/delay_pattern.hpp"

namespace quill::local_tts {

DelayPattern build_delay_pattern(int codebooks, int length, std::int32_t start_code, std::int32_t pad_code) {
    DelayPattern p{codebooks, length,
                   std::vector<std::int32_t>(static_cast<std::size_t>(codebooks) * static_cast<std::size_t>(length), -1)};
    if (length < 2 * codebooks - 1) return p;
    for (int c = 0; c < codebooks; ++c)
        for (int t = 0; t < length; ++t) {
            std::int32_t& v = p.forced[static_cast<std::size_t>(c) * static_cast<std::size_t>(length) +
                                       static_cast<std::size_t>(t)];
            // With 3 codebooks and length 6, codebook 0 starts at step 0 and pads steps 4 and 5,
            // codebook 1 starts at 0-1 and pads 5, and codebook 2 starts at 0-2 with no padding.
            if (t <= c) v = start_code;
            else if (t >= length - codebooks + 1 + c) v = pad_code;
        }
    return p;
}

std::vector<std::int32_t> apply_delay_pattern(const std::vector<std::int32_t>& ids, int steps,
                                              const DelayPattern& pattern) {
    std::vector<std::int32_t> out = ids;
    // The two tables have different row lengths: ids uses steps, the pattern its own length.
    for (int c = 0; c < pattern.codebooks; ++c)
        for (int t = 0; t < steps && t < pattern.length; ++t)
            if (const std::int32_t f = pattern.at(c, t); f != -1)
                out[static_cast<std::size_t>(c) * static_cast<std::size_t>(steps) + static_cast<std::size_t>(t)] = f;
    return out;
}

CodeTable revert_delay_pattern(const std::vector<std::int32_t>& ids, int codebooks, int steps, int codebook_size) {
    CodeTable table;
    table.codebooks = codebooks;
    const int frames = steps - codebooks;
    if (frames <= 0) return table;
    auto at = [&](int c, int f) {
        // Frame f of codebook c sits at step f + c + 1: with 3 codebooks, frame 0 comes from steps
        // 1, 2 and 3.
        return ids[static_cast<std::size_t>(c) * static_cast<std::size_t>(steps) + static_cast<std::size_t>(f + c + 1)];
    };
    // Frames are chosen before copying, so a bad code, negative ones included, removes its frame
    // from each row and the rows stay aligned.
    std::vector<int> kept;
    for (int f = 0; f < frames; ++f) {
        bool ok = true;
        for (int c = 0; c < codebooks && ok; ++c) ok = at(c, f) >= 0 && at(c, f) < codebook_size;
        if (ok) kept.push_back(f);
    }
    table.frames = static_cast<int>(kept.size());
    table.codes.reserve(kept.size() * static_cast<std::size_t>(codebooks));
    for (int c = 0; c < codebooks; ++c)
        for (int f : kept) table.codes.push_back(at(c, f));
    return table;
}

}  // namespace quill::local_tts

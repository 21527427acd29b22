/*
 * Turns a stored table for 80 or 128 mel bins into floats, row by row; any other size gives none.
 */
#include "local_stt/mel_filters.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace quill::local_stt {

extern const unsigned char k_mel_filters_80[80 * k_mel_fft_bins * 4];
extern const unsigned char k_mel_filters_128[128 * k_mel_fft_bins * 4];

std::optional<std::vector<float>> mel_filter_bank(int bins) {
    const unsigned char* table = bins == 80 ? k_mel_filters_80 : bins == 128 ? k_mel_filters_128 : nullptr;
    if (!table) return std::nullopt;
    std::vector<float> out(static_cast<std::size_t>(bins) * k_mel_fft_bins);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char* p = table + 4 * i;
        // Assembling by shifts works on either byte order: 00 00 80 3f becomes 0x3f800000, which
        // bit_cast reads as 1.0f.
        const std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                   std::uint32_t{p[3]} << 24;
        out[i] = std::bit_cast<float>(bits);
    }
    return out;
}

}  // namespace quill::local_stt

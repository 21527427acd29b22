// The Whisper front end's mel filter banks: `bins` x 201 weights (row per
// mel bin over the 201 bins of a 400-point FFT at 16 kHz), for 80 and for
// 128 bins, kept in the program as little-endian tables made at build time
// from the Slaney mel formula.
#pragma once

#include <optional>
#include <vector>

namespace quill::local_stt {

inline constexpr int k_mel_fft_bins = 201;

// The filter bank of `bins` mel bins as floats, or none for a size other
// than 80 and 128.
std::optional<std::vector<float>> mel_filter_bank(int bins);

}  // namespace quill::local_stt

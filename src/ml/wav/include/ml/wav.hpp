// WAV files: the writer of the speech engine's replies (mono 32-bit float
// in the extensible format, 68 bytes of header) and a small reader of PCM
// and float files, mixed to mono, for tests and benchmarks.
//
// Layout written (all little-endian):
//   0 "RIFF", 4 file length - 8, 8 "WAVE", 12 "fmt ", 16 40,
//   20 0xFFFE, 22 channels 1, 24 sample rate, 28 rate x 4, 32 4, 34 32,
//   36 22 (extension), 38 32 (valid bits), 40 1 (channel mask),
//   44 GUID 00000003-0000-0010-8000-00AA00389B71 (IEEE float),
//   60 "data", 64 data length, 68 the samples as they are.
//
// Thread-safe: no shared state; a WavWriter belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace quill::ml {

inline constexpr std::size_t k_wav_float_header = 68;

class WavWriter {
public:
    // A writer for one channel of 32-bit float samples at `sample_rate`;
    // refuses a rate of 0 or one whose byte rate does not fit 32 bits.
    static Result<WavWriter> create(std::uint32_t sample_rate);

    // Appends samples unchanged (no clipping, no normalisation); refuses
    // samples past what the 32-bit data length can describe.
    Status write(std::span<const float> samples);
    Status write(float sample) { return write(std::span(&sample, 1)); }

    // Fills in the two lengths and hands the whole file out; the writer is
    // empty afterwards.
    Result<std::vector<std::uint8_t>> finalize();

private:
    explicit WavWriter(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::vector<std::uint8_t> bytes_;
};

// The whole file at once.
Result<std::vector<std::uint8_t>> write_wav_f32_mono(std::span<const float> samples, std::uint32_t sample_rate);

struct WavAudio {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    bool is_float = false;
    std::vector<float> mono;  // the channels averaged, PCM scaled to -1..1
};

// Reads a RIFF/WAVE file of PCM (8-bit unsigned, 16-, 24- or 32-bit
// signed) or IEEE float (32 or 64 bits) samples, plain or extensible.
// Refuses anything else, and chunks whose lengths run past the file.
Result<WavAudio> read_wav(std::span<const std::uint8_t> bytes);

}  // namespace quill::ml

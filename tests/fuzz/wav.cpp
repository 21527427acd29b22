// The WAV reader (src/ml/wav read_wav) on any file. What it accepts must
// hold one mono sample for each whole frame of its data chunk, and be
// written back by the speech engine's writer and read again unchanged.
#include <cmath>
#include <cstdint>
#include <span>

#include "fuzz_target.hpp"
#include "ml/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto audio = quill::ml::read_wav(std::span<const std::uint8_t>(data, size));
    if (!audio) {
        fuzz::require(!audio.error().empty(), "a refusal says why");
        return 0;
    }
    fuzz::require(audio->channels > 0 && audio->sample_rate > 0, "a read file has channels and a rate");
    const std::size_t frame = std::size_t{audio->channels} * (audio->bits / 8);
    fuzz::require(audio->mono.size() <= size / frame, "no more samples than the file holds frames");
    if (audio->sample_rate > UINT32_MAX / 4) return 0;  // the writer refuses such a rate
    auto written = quill::ml::write_wav_f32_mono(audio->mono, audio->sample_rate);
    fuzz::require(written.has_value(), "the writer takes what the reader read");
    auto again = quill::ml::read_wav(*written);
    fuzz::require(again.has_value(), "and the reader reads it back");
    fuzz::require(again->sample_rate == audio->sample_rate && again->mono.size() == audio->mono.size(),
                  "at the same rate and length");
    // Mixing adds to 0, so a -0 sample reads as +0 and a NaN comes back as
    // some NaN: values compare, not bits.
    for (std::size_t i = 0; i < audio->mono.size(); ++i) {
        const float a = audio->mono[i], b = again->mono[i];
        fuzz::require(a == b || (std::isnan(a) && std::isnan(b)), "with the same samples");
    }
    return 0;
}

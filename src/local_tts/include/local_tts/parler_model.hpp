// The Parler-TTS network on ggml: the T5 encoder of the voice description,
// the decoder that turns the text prompt and the description into audio
// codes, and the DAC decoder that turns codes into samples. Built from the
// configuration and the published tensor names of "model.safetensors";
// every weight is held as 32-bit floats on the CPU.
//
// A ParlerModel is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "local_tts/code_sampler.hpp"
#include "local_tts/parler_config.hpp"
#include "ml/safetensors.hpp"

namespace quill::local_tts {

// Codes of every codebook over the frames, row per codebook.
struct CodeTable {
    int codebooks = 0;
    int frames = 0;
    std::vector<std::int32_t> codes;  // codebooks x frames
};

class ParlerModel {
public:
    // Copies the weights out of `weights` (which need not outlive the model);
    // fails naming a tensor that is missing or misshapen.
    static Result<ParlerModel> build(const ParlerConfig& config, const ml::SafetensorsFile& weights);

    ParlerModel(ParlerModel&&) noexcept;
    ParlerModel& operator=(ParlerModel&&) noexcept;
    ~ParlerModel();

    // The T5 encoder's last hidden states of `ids`: n rows of d_model.
    Result<std::vector<float>> encode(std::span<const std::int32_t> ids, int threads);

    // Audio codes for the text `prompt` in the voice of `description`: at
    // most `max_steps` decoder steps, one code per codebook per step drawn
    // by `sampler`, stopping early once every codebook has given its end
    // code; the delay pattern reverted and frames holding a code outside
    // the codec's codebooks dropped.
    Result<CodeTable> generate(std::span<const std::int32_t> prompt, std::span<const std::int32_t> description,
                               CodeSampler& sampler, std::uint32_t max_steps, int threads);

    // The logits of every step when the decoder is fed `inputs` (codebooks
    // x steps, the delay pattern already in them) after the text `prompt`,
    // in the voice of `description`: steps x codebooks x decoder vocab_size
    // values. Generation runs the same steps, sampling instead.
    Result<std::vector<float>> trace_logits(std::span<const std::int32_t> prompt,
                                            std::span<const std::int32_t> description, const CodeTable& inputs,
                                            int threads);

    // The codec's samples of `codes` (batch 0, channel 0): frames x the
    // product of the upsampling ratios. Long tables are decoded in windows
    // of `window_frames` with the codec's receptive field on each side, so
    // memory stays bounded; the samples are those of one whole decode.
    static constexpr int k_codec_window_frames = 256;
    Result<std::vector<float>> decode_codes(const CodeTable& codes, int threads,
                                            int window_frames = k_codec_window_frames);
    // Frames on each side of a window that reach into its samples.
    int codec_context_frames() const;

    struct Impl;

private:
    explicit ParlerModel(std::unique_ptr<Impl> impl);
    Result<std::vector<float>> decode_window(const CodeTable& codes, int threads);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quill::local_tts

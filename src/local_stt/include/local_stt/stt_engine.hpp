// The speech-to-text engine: a Whisper model loaded into whisper.cpp from a
// model folder in the published layout, its tokenizer and configuration,
// and greedy transcription of up to 30 seconds of 16 kHz mono audio.
//
// An SttEngine is used by one thread at a time (the slot's lock).
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_stt/whisper_config.hpp"
#include "ml/tokenizer.hpp"
#include "whisper.h"

namespace quill::local_stt {

inline constexpr std::size_t k_window_samples = 480'000;  // 30 s at 16 kHz

struct WhisperFree {
    void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using WhisperPtr = std::unique_ptr<whisper_context, WhisperFree>;

struct SttEngine {
    std::string model_id;
    WhisperConfig config;
    ml::Tokenizer tokenizer;
    WhisperPtr model;
    int threads = 1;
};

// The model of `folder` ("config.json", "tokenizer.json",
// "model.safetensors"), recorded as loaded for `id`.
Result<SttEngine> load_stt_engine(const std::filesystem::path& folder, std::string_view id);

// The id of `token`, or "tokenizer is missing token " followed by it.
Result<std::uint32_t> whisper_token_id(const ml::Tokenizer& tokenizer, std::string_view token);

// The transcript of the first 30 s of `samples` (shorter input is padded
// with silence) in `language` ("en", ...).
Result<std::string> transcribe_samples(SttEngine& engine, std::span<const float> samples, std::string_view language);

// The decoding steps of one transcription, for the tests and benchmarks
// that look inside: the greedy tokens after the prompt, and the logits of
// the first step.
struct TranscriptionTrace {
    std::vector<std::uint32_t> tokens;
    std::vector<float> first_logits;
    bool reached_end = false;  // stopped at <|endoftext|>
};
// Runs the same steps as transcribe_samples. With `mel` given (bins x
// frames, row per bin), that log-mel replaces whisper.cpp's front end.
Result<TranscriptionTrace> trace_transcription(SttEngine& engine, std::span<const float> samples,
                                               std::string_view language, std::span<const float> mel = {});

}  // namespace quill::local_stt

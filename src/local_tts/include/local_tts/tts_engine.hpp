// The text-to-speech engine: a Parler-TTS model (T5 text encoder, decoder
// over audio codebooks, DAC codec) loaded from a model folder in the
// published layout, its tokenizer and configuration, and the synthesis of
// one text in the voice a sentence describes, as a WAV file.
//
// A TtsEngine is used by one thread at a time (the slot's lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "local_tts/parler_config.hpp"
#include "local_tts/parler_model.hpp"
#include "ml/tokenizer.hpp"

namespace quill::local_tts {

struct TtsEngine {
    std::string model_id;
    ParlerConfig config;
    ml::Tokenizer tokenizer;
    std::unique_ptr<ParlerModel> model;
};

// The model of `folder` ("config.json", "model.safetensors",
// "tokenizer.json"), recorded as loaded for `id`. Errors carry the step's
// prefix: "read config.json: ", "parse config.json: ", "load
// tokenizer.json: ", "map safetensors: ", "build parler: ".
Result<TtsEngine> load_tts_engine(const std::filesystem::path& folder, std::string_view id);

// A row of token ids, shape (1, n).
struct TokenTensor {
    std::vector<std::int32_t> ids;
};

// `text` encoded with the tokenizer's special tokens added ("tokenize: "
// followed by the tokenizer's error).
Result<TokenTensor> encode_text_tokens(const ml::Tokenizer& tokenizer, std::string_view text);

// The WAV file of `samples` at `sample_rate`: one channel, 32-bit float,
// the samples unchanged ("wav writer: ", "wav write: ", "wav finalize: ").
Result<Bytes> speech_wav(std::span<const float> samples, std::uint32_t sample_rate);

// The longest inputs one synthesis reads. The encoder's position bias and
// attention grow with the square of the description's tokens, and the
// decoder's first step with the square of the text's; longer inputs are
// refused before anything is allocated for them. The byte caps refuse a
// page's huge string before it is even tokenized.
inline constexpr std::size_t k_max_description_tokens = 512;
inline constexpr std::size_t k_max_description_bytes = 16 * k_max_description_tokens;
inline constexpr std::size_t k_max_text_tokens = 1024;
inline constexpr std::size_t k_max_text_bytes = 16 * k_max_text_tokens;

// Speaks `text` in the voice of `description` in at most `steps` decoder
// steps, sampling with `seed`; gives the WAV file's bytes. The same engine,
// text, description, steps and seed give the same bytes. A text or a
// description over its cap fails with "the text is too long to speak (at
// most 1024 tokens)" or "the voice description is too long (at most 512
// tokens)".
Result<Bytes> synthesize_speech(TtsEngine& engine, std::string_view text, std::string_view description,
                                std::uint32_t steps, std::uint64_t seed);

}  // namespace quill::local_tts

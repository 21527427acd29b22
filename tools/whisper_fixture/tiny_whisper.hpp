// Writes small random-weight Whisper models in the published Hugging Face
// folder layout ("config.json", "tokenizer.json", "model.safetensors") for
// tests and benchmarks. The weights come from a hand-written PRNG, so the
// same options give byte-identical files on every machine.
//
// The tokenizer is a byte-level BPE: the 256 byte tokens (id = byte value),
// optional filler tokens ("x0", "x1", ...) to reach the published id
// layout, then the special tokens in the published order
// (<|endoftext|>, <|startoftranscript|>, the 99 language tokens, the task
// and marker tokens) and optionally the 1,501 timestamp tokens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quill::fixtures {

enum class WhisperDtype { f32, f16, bf16 };

struct TinyWhisperOptions {
    std::uint32_t n_mels = 80;
    std::uint32_t d_model = 64;
    std::uint32_t encoder_layers = 2;
    std::uint32_t decoder_layers = 2;
    std::uint32_t heads = 4;
    std::uint32_t max_source_positions = 1500;
    std::uint32_t max_target_positions = 64;
    // Fillers so that <|endoftext|> lands on 50257 and the timestamps make
    // the published vocabulary of 51,865 (the shape whisper.cpp's own
    // decoding expects); off, the vocabulary is bytes plus specials.
    bool published_vocab = false;
    WhisperDtype dtype = WhisperDtype::f32;
    std::uint64_t seed = 0x57157;
};

// The 99 language codes in the published order.
const std::vector<std::string>& whisper_language_codes();

// Number of tokens of the vocabulary of these options.
std::uint32_t tiny_whisper_vocab_size(const TinyWhisperOptions& options);

// Writes the three files into `folder` (created when missing).
Status write_tiny_whisper(const std::filesystem::path& folder, const TinyWhisperOptions& options = {});

}  // namespace quill::fixtures

// Writes random-weight Parler-TTS models in the published folder layout
// ("config.json", "model.safetensors", "tokenizer.json") for tests and
// benchmarks: the configuration with the published keys at the chosen
// widths, every tensor under its published name (prefixes "text_encoder.",
// "decoder.", "audio_encoder.", "embed_prompts.", "enc_to_dec_proj."), in
// 32-bit floats from a hand-written PRNG, so the same options give
// byte-identical files on every machine. The tokenizer is copied from the
// file the caller names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.hpp"

namespace quill::fixtures {

struct TinyParlerOptions {
    // T5 text encoder
    std::uint32_t text_vocab = 128;
    std::uint32_t t5_d_model = 32;
    std::uint32_t t5_d_kv = 8;
    std::uint32_t t5_heads = 4;
    std::uint32_t t5_d_ff = 48;
    std::uint32_t t5_layers = 2;
    bool t5_gated = true;  // "gated-gelu", else "relu"
    // decoder
    std::uint32_t codebooks = 4;
    std::uint32_t codebook_size = 64;  // the end/padding code is this, the start code one more
    std::uint32_t decoder_vocab = 72;
    std::uint32_t hidden = 48;
    std::uint32_t decoder_layers = 2;
    std::uint32_t heads = 4;
    std::uint32_t kv_heads = 2;
    std::uint32_t ffn = 96;
    // codec
    std::uint32_t sampling_rate = 44100;
    std::uint32_t codebook_dim = 8;
    std::uint32_t latent = 32;
    std::uint32_t dac_hidden = 32;
    std::vector<int> upsampling = {4, 2};
    std::uint64_t seed = 0x7a11e5;
};

// The published mini shape (a T5-large encoder, 24 decoder layers of 1024
// over 9 codebooks of 1,024 codes, the 44.1 kHz codec).
TinyParlerOptions published_mini_options();

// Writes the three files into `folder` (created when missing).
Status write_tiny_parler(const std::filesystem::path& folder, const std::filesystem::path& tokenizer_json,
                         const TinyParlerOptions& options = {});

}  // namespace quill::fixtures

// Writes a tiny random PaddleOCR-VL model folder in the published layout:
// config.json, tokenizer.json (a byte-fallback BPE with the prompt's
// special tokens) and model.safetensors with the real tensor names in BF16.
// The weights come from a hand-written PRNG, so the same options give the
// same bytes everywhere.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"

namespace quill::fixtures {

struct TinyPaddleOptions {
    std::uint32_t hidden_size = 64;
    std::uint32_t intermediate_size = 128;
    std::uint32_t num_hidden_layers = 2;
    std::uint32_t num_attention_heads = 4;
    std::uint32_t num_key_value_heads = 2;
    std::uint32_t vision_hidden_size = 32;
    std::uint32_t vision_intermediate_size = 64;
    std::uint32_t vision_layers = 1;
    std::uint32_t vision_heads = 2;
    std::uint32_t position_grid = 4;  // learned positions on a grid of this side
    // Filler tokens after the real ones, for a vocabulary of a given size.
    std::uint32_t extra_vocab = 0;
    bool tie_word_embeddings = false;
    std::uint64_t seed = 0x9add1e;
};

Status write_tiny_paddle_ocr(const std::filesystem::path& folder, const TinyPaddleOptions& options = {});

}  // namespace quill::fixtures

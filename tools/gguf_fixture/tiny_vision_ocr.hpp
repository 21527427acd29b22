// Writes a tiny random vision OCR model for tests and benchmarks: a
// `hunyuan_vl` language model whose vocabulary holds the prompt's special
// tokens, and a `hunyuanvl` projector (a one-block vision transformer, the
// two-convolution merger and the projection into the language model's
// width). The same options give the same bytes on every machine.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "tiny_gguf.hpp"

namespace quill::fixtures {

struct TinyProjectorOptions {
    std::uint32_t text_embd = 64;    // the language model's width it projects into
    std::uint32_t n_embd = 32;       // the vision transformer's width
    std::uint32_t n_head = 2;
    std::uint32_t n_ff = 64;
    std::uint32_t n_layer = 1;
    std::uint32_t patch_size = 16;
    std::uint32_t n_grid = 4;        // position embeddings on an n_grid x n_grid grid
    std::uint32_t merger_hidden = 64;
    std::uint32_t merger_out = 128;
    std::uint32_t min_pixels = 32 * 32;
    std::uint32_t max_pixels = 128 * 128;
    // A tensor of this many extra floats, for a projector of a given size.
    std::uint64_t padding_floats = 0;
    std::uint64_t seed = 0x0c7;
};

// The language model's options for the projector above: hunyuan_vl,
// M-RoPE sections and the prompt's control tokens.
TinyModelOptions tiny_hunyuan_text_options(std::uint32_t n_ctx_train = 4096);

Status write_tiny_hunyuan_projector(const std::filesystem::path& path, const TinyProjectorOptions& options = {});

// A projector that hears and does not see: a `qwen2a` audio encoder (two
// convolutions, one transformer block, the projection into a language model
// of width `text_embd`) and no vision encoder.
Status write_tiny_audio_projector(const std::filesystem::path& path, std::uint32_t text_embd = 64);

// model.gguf and mmproj.gguf in `folder` (which must exist).
Status write_tiny_vision_ocr(const std::filesystem::path& folder, std::uint32_t n_ctx_train = 4096);

}  // namespace quill::fixtures

// The PaddleOCR-VL configuration (config.json of the published model
// folder): the language model's and the vision encoder's sizes and the
// token ids the prompt puts around the picture.
//
// Thread-safe: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace quill::local_ocr {

struct PaddleTextConfig {
    std::uint32_t hidden_size = 0;
    std::uint32_t intermediate_size = 0;
    std::uint32_t num_hidden_layers = 0;
    std::uint32_t num_attention_heads = 0;
    std::uint32_t num_key_value_heads = 0;
    std::uint32_t head_dim = 0;  // hidden_size / heads when absent
    std::uint32_t vocab_size = 0;
    std::uint32_t max_position_embeddings = 0;
    float rms_norm_eps = 1e-5f;
    float rope_theta = 10000.0f;
    std::array<std::int32_t, 3> mrope_section{};
    bool tie_word_embeddings = false;
    // The language model's linear layers carry biases ("use_bias"); without
    // them the checkpoint has none and they are zero.
    bool use_bias = false;
};

struct PaddleVisionConfig {
    std::uint32_t hidden_size = 0;
    std::uint32_t intermediate_size = 0;
    std::uint32_t num_hidden_layers = 0;
    std::uint32_t num_attention_heads = 0;
    std::uint32_t patch_size = 14;
    std::uint32_t spatial_merge_size = 2;
    float layer_norm_eps = 1e-6f;
};

struct PaddleConfig {
    PaddleTextConfig text;
    PaddleVisionConfig vision;
    std::int32_t image_token_id = 0;
    std::int32_t vision_start_token_id = 0;
    std::int32_t vision_end_token_id = 0;
    // The spatial merge size, at least 1.
    std::uint32_t merge() const { return vision.spatial_merge_size == 0 ? 1 : vision.spatial_merge_size; }
};

// Reads config.json's text; errors name the missing or malformed member.
Result<PaddleConfig> parse_paddle_config(std::string_view json_text);

}  // namespace quill::local_ocr

// The published Parler-TTS configuration ("config.json") as far as the
// speech engine reads it: the T5 text encoder, the decoder over the audio
// codebooks and the DAC codec. Every shape the engine builds comes from
// here.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::local_tts {

struct T5Config {
    int vocab_size = 0;
    int d_model = 0;
    int d_kv = 0;
    int d_ff = 0;
    int num_layers = 0;
    int num_heads = 0;
    int relative_attention_num_buckets = 32;
    int relative_attention_max_distance = 128;
    float layer_norm_epsilon = 1e-6f;
    std::string feed_forward_proj = "relu";  // "relu", "gated-gelu", "gated-silu", ...
    // Derived from feed_forward_proj: a gated feed-forward (wi_0, wi_1) and
    // its activation ("relu", "gelu", "gelu_new", "silu").
    bool gated = false;
    std::string activation = "relu";
};

struct ParlerDecoderConfig {
    int vocab_size = 0;  // codes a head gives, the end and padding codes among them
    int num_codebooks = 0;
    int hidden_size = 0;
    int num_hidden_layers = 0;
    int num_attention_heads = 0;
    int num_key_value_heads = 0;  // = num_attention_heads when absent
    int num_cross_attention_key_value_heads = 0;  // = num_key_value_heads when absent
    int ffn_dim = 0;
    int max_position_embeddings = 0;
    std::string activation_function = "gelu";
    int eos_token_id = -1;  // the end code; the top-level pad_token_id when absent
};

struct DacConfig {
    std::uint32_t sampling_rate = 0;
    int num_codebooks = 0;
    int codebook_size = 0;
    int latent_dim = 0;
    // Not written by the published configuration, which keeps the codec's
    // own defaults; read when present.
    int codebook_dim = 8;
    int decoder_hidden_size = 1536;
    std::vector<int> upsampling_ratios = {8, 8, 4, 2};
};

struct ParlerConfig {
    int decoder_start_token_id = 0;
    int pad_token_id = 0;
    int vocab_size = 0;  // of the text prompt's embedding
    T5Config text_encoder;
    ParlerDecoderConfig decoder;
    DacConfig audio_encoder;
};

// Parses the file's JSON text. Sizes must be positive integers (the message
// names the key, e.g. "decoder.hidden_size must be a positive integer");
// the codebook counts of decoder and codec must agree, the heads must
// divide the widths, and token ids must fit the vocabularies.
Result<ParlerConfig> parse_parler_config(std::string_view json_text);

}  // namespace quill::local_tts

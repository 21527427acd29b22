// The published Whisper configuration ("config.json") as far as the speech
// engine reads it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::local_stt {

struct WhisperConfig {
    int num_mel_bins = 80;
    int max_source_positions = 1500;
    int d_model = 0;
    int encoder_attention_heads = 0;
    int encoder_layers = 0;
    int vocab_size = 0;
    int max_target_positions = 448;
    int decoder_attention_heads = 0;
    int decoder_layers = 0;
    std::vector<std::int64_t> suppress_tokens;
};

// Parses the file's JSON text. Every sizing key must be a positive integer
// (the message names the key); "suppress_tokens" may be absent or null.
Result<WhisperConfig> parse_whisper_config(std::string_view json_text);

}  // namespace quill::local_stt

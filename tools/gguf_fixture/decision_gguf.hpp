// Decision-model GGUFs for tests and benchmarks: the tiny llama model with
// the five prompt markers as control tokens, plus the head's two tensors
// ("cls.output.weight", "cls.output.bias") in a chosen GGML type and the
// decision keys. Deterministic like the tiny model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "tiny_gguf.hpp"

namespace quill::fixtures {

// The five markers of a decision prompt, in their order.
std::vector<std::string> decision_marker_tokens();

// The tiny model's options with the markers added.
TinyModelOptions decision_model_options(TinyModelOptions base = {});

struct DecisionGgufOptions {
    TinyModelOptions model = decision_model_options();
    std::uint32_t head_type = 0;  // GGML type of both head tensors: 0 F32, 1 F16, 8 Q8_0, 30 BF16, ...
    std::uint32_t head_dim = 16;  // the weight is [n_embd, 2 * head_dim]
    std::string decision_type = "tirn";
    // "<arch>.decision.temperature.<type>" f32 keys, in this order.
    std::vector<std::pair<std::string, float>> temperatures = {{"choice", 0.7f}};
    std::optional<std::uint32_t> alignment;  // "general.alignment" (u32)
    bool embedding_length_out = true;        // "<arch>.embedding_length_out" = n_embd
    // Weight dims written instead of [n_embd, 2 * head_dim] (bias [dims[1]]).
    std::optional<std::vector<std::int64_t>> weight_dims;
    std::optional<std::vector<std::int64_t>> bias_dims;
};

Status write_decision_gguf(const std::filesystem::path& path, const DecisionGgufOptions& options = {});

}  // namespace quill::fixtures

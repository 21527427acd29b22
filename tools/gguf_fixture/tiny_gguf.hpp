// Writes small random-weight llama-architecture GGUF models for tests and
// benchmarks. The weights come from a hand-written PRNG, so the same options
// give a byte-identical file on every machine. The vocabulary is an SPM one:
// <unk> <s> </s>, the chat markers as control tokens, the 256 byte tokens,
// and a set of words with all their prefixes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

struct gguf_context;
struct ggml_context;

namespace quill::fixtures {

enum class WeightType { f32, f16, q8_0 };

struct TinyModelOptions {
    std::uint32_t n_embd = 64;
    std::uint32_t n_head = 4;
    std::uint32_t n_head_kv = 2;
    std::uint32_t n_layer = 2;
    std::uint32_t n_ff = 128;
    std::uint32_t n_ctx_train = 512;
    // Extra filler words ("w0", "w1", ...) to reach a larger vocabulary.
    std::uint32_t extra_words = 0;
    WeightType type = WeightType::f32;
    std::uint64_t seed = 0x5eed;
    std::string name = "tiny-test";
    // The architecture whose keys the file carries: "llama", or
    // "hunyuan_vl" (which adds per-head query and key norms).
    std::string architecture = "llama";
    // M-RoPE sections ("<arch>.rope.dimension_sections"); empty: none.
    std::vector<std::int32_t> rope_sections;
    // A chatml template ("" leaves tokenizer.chat_template out).
    // More control tokens after the chat markers (a decision model's five).
    std::vector<std::string> control_tokens;
    // Called with the finished model before it is written, to add keys and
    // tensors; `tensors` has room for 1 MiB more tensor data.
    std::function<void(gguf_context* gguf, ggml_context* tensors)> extend;
    std::string chat_template =
        "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
        "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";
};

// Writes the model to `path` (replacing it). Fails with a message naming
// what went wrong.
Status write_tiny_llama_gguf(const std::filesystem::path& path, const TinyModelOptions& options = {});

// Number of tokens the vocabulary of these options holds.
std::uint32_t tiny_vocab_size(const TinyModelOptions& options);

}  // namespace quill::fixtures

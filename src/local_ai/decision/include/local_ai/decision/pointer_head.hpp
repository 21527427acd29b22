// The decision model's pointer head and its file (the safetensors layout,
// doc/decision-model-files.md): two projections, query and key, from the
// language model's hidden state to `head_dim` values, and a temperature.
//
// Pure functions over bytes and files; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quill::local_ai::decision {

struct PointerHead {
    std::vector<float> q_weight;  // head_dim rows of hidden_size values, row-major
    std::vector<float> q_bias;    // head_dim values
    std::vector<float> k_weight;
    std::vector<float> k_bias;
    std::uint64_t hidden_size = 0;
    std::uint64_t head_dim = 0;
    float temperature = 1.0f;
};

// The largest head file read: far above any head's projections, far below
// the model files it sits beside.
inline constexpr std::uint64_t k_max_head_file_bytes = 268'435'456;

// Reads a head file whole and checks it; its size is looked at first. Every
// error begins "Tirn head: ": the system's error text, "not a regular file",
// "too large: <n> bytes (a head file is at most 268435456)", "too short", "truncated header", the JSON
// reader's message, "not a Tirn pointer head", "no temperature", "<name> is
// not F32", "<name>", "<name> out of range", "<name> has the wrong size",
// "projection shapes don't match".
Result<PointerHead> read_pointer_head(const std::filesystem::path& path);
// The same checks over the file's bytes.
Result<PointerHead> parse_pointer_head(std::string_view bytes);

// The file's bytes for `head`: the header (no white space, keys in byte
// order, temperature as its shortest decimal text without an exponent), then
// k.bias, k.weight, q.bias, q.weight as little-endian f32.
std::string pointer_head_bytes(const PointerHead& head);

// The shortest decimal text that reads back as `value`, never with an
// exponent: 1 gives "1", 0.25 gives "0.25".
std::string shortest_float_text(float value);

}  // namespace quill::local_ai::decision

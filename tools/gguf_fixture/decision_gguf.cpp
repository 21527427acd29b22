/*
 * Adds a decision head to the tiny llama model and writes the result as one GGUF. The work happens
 * in a callback placed in the model options: the tiny model's writer calls it once its own keys
 * and tensors are in place, and it adds the decision keys, then the head's weight and bias. Head
 * values follow from the element index alone, so the model's seed does not affect them.
 */
#include "decision_gguf.hpp"

#include <cstring>

#include "ggml.h"
#include "gguf.h"

namespace quill::fixtures {
namespace {

// Values of the head tensors: a fixed pattern with a few large and tiny
// magnitudes, so that every type's rounding shows.
float head_value(std::int64_t i) {
    // The base runs over 101 steps from -1 to 1. Index 0 gives -1 * 4 = -4, index 1 gives -0.26 *
    // 0.25 = -0.065, and index 5 gives 0.68e-6.
    const float base = static_cast<float>((i * 37) % 101 - 50) / 50.0f;
    if (i % 97 == 5) return base * 1e-6f;
    return base * (i % 13 == 0 ? 4.0f : 0.25f);
}

ggml_tensor* new_tensor(ggml_context* ctx, ggml_type type, const std::vector<std::int64_t>& dims) {
    return ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), dims.data());
}

void fill(ggml_tensor* t) {
    const std::int64_t n = ggml_nelements(t);
    std::vector<float> values(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = head_value(i);
    switch (t->type) {
        case GGML_TYPE_F32: std::memcpy(t->data, values.data(), values.size() * 4); break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), n);
            break;
        case GGML_TYPE_BF16:
            ggml_fp32_to_bf16_row(values.data(), static_cast<ggml_bf16_t*>(t->data), n);
            break;
        default:
            // Block types are quantized row by row, so the row length ne[0] must be a multiple of
            // the type's block size. The default bias of 2 * 16 = 32 values is exactly one Q8_0
            // block.
            ggml_quantize_chunk(t->type, values.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
            break;
    }
}

}  // namespace

std::vector<std::string> decision_marker_tokens() {
    return {"<|fim_prefix|>", "<|fim_middle|>", "<|box_start|>", "<|box_end|>", "<|fim_suffix|>"};
}

TinyModelOptions decision_model_options(TinyModelOptions base) {
    for (auto& t : decision_marker_tokens()) base.control_tokens.push_back(t);
    return base;
}

Status write_decision_gguf(const std::filesystem::path& path, const DecisionGgufOptions& o) {
    TinyModelOptions model = o.model;
    // Capturing the options by reference works because the callback runs before this function
    // returns. It takes the place of an extend set in o.model.
    model.extend = [&o, n_embd = static_cast<std::int64_t>(o.model.n_embd)](gguf_context* g, ggml_context* ctx) {
        gguf_set_val_str(g, "llama.decision.type", o.decision_type.c_str());
        for (const auto& [type, value] : o.temperatures)
            gguf_set_val_f32(g, ("llama.decision.temperature." + type).c_str(), value);
        if (o.alignment) gguf_set_val_u32(g, "general.alignment", *o.alignment);
        if (o.embedding_length_out) gguf_set_val_u32(g, "llama.embedding_length_out", static_cast<std::uint32_t>(n_embd));
        const auto type = static_cast<ggml_type>(o.head_type);
        const std::vector<std::int64_t> wdims = o.weight_dims.value_or(std::vector<std::int64_t>{n_embd, 2 * o.head_dim});
        // The default is built even when bias_dims is set, so weight_dims needs at least two
        // entries or at(1) throws.
        const std::vector<std::int64_t> bdims = o.bias_dims.value_or(std::vector<std::int64_t>{wdims.at(1)});
        ggml_tensor* w = new_tensor(ctx, type, wdims);
        ggml_set_name(w, "cls.output.weight");
        fill(w);
        ggml_tensor* b = new_tensor(ctx, type, bdims);
        ggml_set_name(b, "cls.output.bias");
        fill(b);
        gguf_add_tensor(g, w);
        gguf_add_tensor(g, b);
    };
    return write_tiny_llama_gguf(path, model);
}

}  // namespace quill::fixtures

/*
 * Builds the tables that pair this program's tensor names with the names the source model uses for
 * the same tensors, one for the text model and one for the vision model with its projector. Each
 * table starts from a few fixed pairs, then crosses a per-layer list with the config's layer count
 * and with weight and bias. No model is opened here, so a pair tells how a tensor is called, not
 * that it exists.
 */
#include "local_ocr/paddle_tensor_names.hpp"

namespace quill::local_ocr {

std::map<std::string, std::string> paddle_text_tensor_names(const PaddleTextConfig& t) {
    std::map<std::string, std::string> m{{"token_embd.weight", "model.embed_tokens.weight"},
                                         {"output_norm.weight", "model.norm.weight"},
                                         {"output.weight", "lm_head.weight"}};
    // ffn_norm pairs with post_attention_layernorm because one side names the norm by what it
    // precedes, the other by what it follows.
    const std::pair<const char*, const char*> per_layer[] = {
        {"attn_norm", "input_layernorm"}, {"attn_q", "self_attn.q_proj"},     {"attn_k", "self_attn.k_proj"},
        {"attn_v", "self_attn.v_proj"},   {"attn_output", "self_attn.o_proj"}, {"ffn_norm", "post_attention_layernorm"},
        {"ffn_gate", "mlp.gate_proj"},    {"ffn_up", "mlp.up_proj"},           {"ffn_down", "mlp.down_proj"},
    };
    // Adds 18 entries a layer, nine names times two kinds. The map sorts its keys as text, so
    // blk.10 comes before blk.2.
    for (std::uint32_t i = 0; i < t.num_hidden_layers; ++i)
        for (auto [ours, theirs] : per_layer)
            for (const char* kind : {"weight", "bias"})
                m["blk." + std::to_string(i) + "." + ours + "." + kind] =
                    "model.layers." + std::to_string(i) + "." + theirs + "." + kind;
    return m;
}

std::vector<std::pair<std::string, std::string>> paddle_vision_tensor_names(const PaddleVisionConfig& v) {
    const std::string e = "visual.vision_model.";
    std::vector<std::pair<std::string, std::string>> m{
        {"v.patch_embd.weight", e + "embeddings.patch_embedding.weight"},
        {"v.patch_embd.bias", e + "embeddings.patch_embedding.bias"},
        {"v.position_embd.weight", e + "embeddings.position_embedding.weight"},
    };
    // The output projection is attn_out here but attn_output in the text table, so the two lists
    // are not interchangeable.
    const std::pair<const char*, const char*> per_layer[] = {
        {"attn_q", "self_attn.q_proj"}, {"attn_k", "self_attn.k_proj"},  {"attn_v", "self_attn.v_proj"},
        {"attn_out", "self_attn.out_proj"}, {"ln1", "layer_norm1"},       {"ln2", "layer_norm2"},
        {"ffn_up", "mlp.fc1"},          {"ffn_down", "mlp.fc2"},
    };
    for (std::uint32_t i = 0; i < v.num_hidden_layers; ++i)
        for (auto [ours, theirs] : per_layer)
            for (const char* kind : {"weight", "bias"})
                m.emplace_back("v.blk." + std::to_string(i) + "." + ours + "." + kind,
                               e + "encoder.layers." + std::to_string(i) + "." + theirs + "." + kind);
    for (const char* kind : {"weight", "bias"}) {
        m.emplace_back(std::string("v.post_ln.") + kind, e + "post_layernorm." + kind);
        // The projector's source names sit under mlp_AR, outside the prefix held in e.
        m.emplace_back(std::string("mm.input_norm.") + kind, std::string("mlp_AR.pre_norm.") + kind);
        m.emplace_back(std::string("mm.1.") + kind, std::string("mlp_AR.linear_1.") + kind);
        m.emplace_back(std::string("mm.2.") + kind, std::string("mlp_AR.linear_2.") + kind);
    }
    return m;
}

}  // namespace quill::local_ocr

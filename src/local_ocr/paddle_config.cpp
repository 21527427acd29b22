/*
 * Turns the text of a config.json into a PaddleConfig. The language model's fields sit at the root
 * and the encoder's under vision_config, and one helper reads both, telling required fields from
 * optional ones. Optional fields keep the struct's defaults, after which derived values are filled
 * in and counts that later code divides by are refused when zero.
 */
#include "local_ocr/paddle_config.hpp"

#include <nlohmann/json.hpp>

namespace quill::local_ocr {
namespace {

using nlohmann::json;

// A null counts as absent. A missing optional field leaves `out` untouched, so its default
// survives, while a present value of the wrong kind is an error even for an optional field.
template <class T>
Status read(const json& object, const char* key, T& out, bool required) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) return fail(std::string("missing field `") + key + "`");
        return {};
    }
    try {
        out = it->get<T>();
    } catch (const std::exception&) {
        return fail(std::string("invalid field `") + key + "`");
    }
    return {};
}

}  // namespace

Result<PaddleConfig> parse_paddle_config(std::string_view text) {
    // Parsed with exceptions off, so malformed text becomes a discarded value instead of a throw.
    json root = json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded()) return fail("malformed JSON");
    if (!root.is_object()) return fail("the configuration is not an object");
    PaddleConfig c;
    PaddleTextConfig& t = c.text;
    // The whole list is read before the loop looks at it, and braces keep the order, so the first
    // bad field in this order is the one reported.
    for (Status s : {read(root, "hidden_size", t.hidden_size, true),
                     read(root, "intermediate_size", t.intermediate_size, true),
                     read(root, "num_hidden_layers", t.num_hidden_layers, true),
                     read(root, "num_attention_heads", t.num_attention_heads, true),
                     read(root, "num_key_value_heads", t.num_key_value_heads, true),
                     read(root, "head_dim", t.head_dim, false), read(root, "vocab_size", t.vocab_size, true),
                     read(root, "max_position_embeddings", t.max_position_embeddings, true),
                     read(root, "rms_norm_eps", t.rms_norm_eps, false), read(root, "rope_theta", t.rope_theta, false),
                     read(root, "tie_word_embeddings", t.tie_word_embeddings, false),
                     read(root, "use_bias", t.use_bias, false),
                     read(root, "image_token_id", c.image_token_id, true),
                     read(root, "vision_start_token_id", c.vision_start_token_id, true),
                     read(root, "vision_end_token_id", c.vision_end_token_id, true)})
        if (!s) return fail(std::move(s.error()));
    if (t.num_attention_heads == 0 || t.num_key_value_heads == 0 || t.hidden_size == 0)
        return fail("the language model has no width or no heads");
    // Must follow the check for zero heads. A hidden_size of 1024 with 16 heads gives 64.
    if (t.head_dim == 0) t.head_dim = t.hidden_size / t.num_attention_heads;
    if (auto rope = root.find("rope_scaling"); rope != root.end() && rope->is_object()) {
        std::vector<std::int32_t> section;
        if (auto s = read(*rope, "mrope_section", section, false); !s) return fail(std::move(s.error()));
        // Checked before the copy, which would otherwise run past the three slots that later code
        // uses. An empty or missing list keeps the defaults.
        if (!section.empty() && section.size() != 3) return fail("`mrope_section` must hold three numbers");
        for (std::size_t i = 0; i < section.size(); ++i) t.mrope_section[i] = section[i];
    }
    auto vision = root.find("vision_config");
    if (vision == root.end() || !vision->is_object()) return fail("missing field `vision_config`");
    PaddleVisionConfig& v = c.vision;
    for (Status s : {read(*vision, "hidden_size", v.hidden_size, true),
                     read(*vision, "intermediate_size", v.intermediate_size, true),
                     read(*vision, "num_hidden_layers", v.num_hidden_layers, true),
                     read(*vision, "num_attention_heads", v.num_attention_heads, true),
                     read(*vision, "patch_size", v.patch_size, false),
                     read(*vision, "layer_norm_eps", v.layer_norm_eps, false),
                     read(*vision, "spatial_merge_size", v.spatial_merge_size, false)})
        if (!s) return fail(std::move(s.error()));
    // The merge size may stand at the root instead. This looks at the key alone, so an explicit
    // null under vision_config keeps the default and does not fall back to the root.
    if (vision->find("spatial_merge_size") == vision->end())
        if (auto s = read(root, "spatial_merge_size", v.spatial_merge_size, false); !s) return fail(std::move(s.error()));
    // check_vision_tensors takes a remainder by num_attention_heads, so zero has to stop here.
    if (v.num_attention_heads == 0 || v.hidden_size == 0) return fail("the vision encoder has no width or no heads");
    return c;
}

}  // namespace quill::local_ocr

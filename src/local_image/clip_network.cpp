/*
 * Describes and evaluates a CLIP text encoder as a ggml graph. clip_tensors lists the weight names
 * and shapes a configuration needs, and run_clip looks weights up under the same names, with
 * layer_name giving both the per-layer prefix. run_clip checks the token ids, stacks one
 * clip_layer per layer over the summed token and position embeddings, and gets back one flat
 * array, which it splits into hidden states and pooled vector.
 */
#include <algorithm>

#include "graph_ops.hpp"
#include "local_image/networks.hpp"

namespace quill::local_image {
namespace {

std::string layer_name(const ClipConfig& c, int i) { return c.prefix + "encoder.layers." + std::to_string(i) + "."; }

// Each half normalises its input but adds its result to the un-normalised x, so the second half
// reads the sum left by the first.
ggml_tensor* clip_layer(ggml_context* ctx, const NetworkWeights& w, const ClipConfig& c, int i, ggml_tensor* x) {
    const std::string p = layer_name(c, i);
    ggml_tensor* h = ops::layer_norm(ctx, w, p + "layer_norm1", x, 1e-5f);
    ggml_tensor* q = ops::linear(ctx, w, p + "self_attn.q_proj", h);
    ggml_tensor* k = ops::linear(ctx, w, p + "self_attn.k_proj", h);
    ggml_tensor* v = ops::linear(ctx, w, p + "self_attn.v_proj", h);
    h = ops::linear(ctx, w, p + "self_attn.out_proj", ops::attention(ctx, q, k, v, c.heads, true));
    x = ggml_add(ctx, x, h);
    h = ops::layer_norm(ctx, w, p + "layer_norm2", x, 1e-5f);
    h = ops::linear(ctx, w, p + "mlp.fc1", h);
    h = c.activation == Activation::quick_gelu ? ops::quick_gelu(ctx, h) : ops::gelu(ctx, h);
    return ggml_add(ctx, x, ops::linear(ctx, w, p + "mlp.fc2", h));
}

}  // namespace

std::vector<TensorShape> clip_tensors(const ClipConfig& c) {
    // Shapes put the output size first: fc1 takes d values to m, hence {m, d}, and fc2 goes back
    // with {d, m}.
    const std::int64_t d = c.hidden, m = c.intermediate;
    std::vector<TensorShape> out = {
        {c.prefix + "embeddings.token_embedding.weight", {c.vocab, d}},
        {c.prefix + "embeddings.position_embedding.weight", {c.positions, d}},
    };
    for (int i = 0; i < c.layers; ++i) {
        const std::string p = layer_name(c, i);
        for (const char* n : {"layer_norm1", "layer_norm2"}) {
            out.push_back({p + n + ".weight", {d}});
            out.push_back({p + n + ".bias", {d}});
        }
        for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            out.push_back({p + "self_attn." + n + ".weight", {d, d}});
            out.push_back({p + "self_attn." + n + ".bias", {d}});
        }
        out.push_back({p + "mlp.fc1.weight", {m, d}});
        out.push_back({p + "mlp.fc1.bias", {m}});
        out.push_back({p + "mlp.fc2.weight", {d, m}});
        out.push_back({p + "mlp.fc2.bias", {d}});
    }
    out.push_back({c.prefix + "final_layer_norm.weight", {d}});
    out.push_back({c.prefix + "final_layer_norm.bias", {d}});
    // This name carries no prefix, and run_clip looks it up under the same condition, so the two
    // tests must stay alike.
    if (c.projection > 0) out.push_back({"text_projection.weight", {c.projection, d}});
    return out;
}

Result<TextEncoding> run_clip(GraphRunner& runner, const NetworkWeights& w, const ClipConfig& c,
                              std::span<const std::uint32_t> ids, int threads) {
    if (ids.size() != static_cast<std::size_t>(c.positions)) return fail("expected " + std::to_string(c.positions) + " token ids");
    std::vector<std::int32_t> tokens(ids.begin(), ids.end());
    // The ids arrive unsigned; one above the int32 range turns negative in the copy (4294967295
    // becomes -1), so the test below zero catches it before it can index an embedding row.
    for (std::int32_t& t : tokens)
        if (t < 0 || t >= c.vocab) return fail("token id " + std::to_string(t) + " is past the vocabulary");
    std::vector<std::int32_t> positions(static_cast<std::size_t>(c.positions));
    for (int i = 0; i < c.positions; ++i) positions[static_cast<std::size_t>(i)] = i;
    // The end-of-text token has the largest id; its first place pools the text.
    const auto eot = static_cast<std::size_t>(std::max_element(tokens.begin(), tokens.end()) - tokens.begin());
    const std::size_t hidden_values = static_cast<std::size_t>(c.positions) * c.hidden;

    auto values = runner.run(
        [&](ggml_context* ctx, std::vector<GraphInput>& inputs) {
            ggml_tensor* tok = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, c.positions);
            ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, c.positions);
            inputs.push_back({tok, {}, tokens});
            inputs.push_back({pos, {}, positions});
            ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w[c.prefix + "embeddings.token_embedding.weight"], tok),
                                      ggml_get_rows(ctx, w[c.prefix + "embeddings.position_embedding.weight"], pos));
            ggml_tensor* penultimate = nullptr;
            for (int i = 0; i < c.layers; ++i) {
                // The input of the last layer is the output of the one before: with 12 layers it
                // is taken at i = 11, after layers 0 to 10, and without the final layer norm.
                if (i == c.layers - 1) penultimate = x;
                x = clip_layer(ctx, w, c, i, x);
            }
            ggml_tensor* last = ops::layer_norm(ctx, w, c.prefix + "final_layer_norm", x, 1e-5f);
            ggml_tensor* out = c.penultimate ? penultimate : last;
            // Flattened position after position, so that the pooled vector can be joined behind it
            // as a single output.
            out = ggml_reshape_1d(ctx, ggml_cont(ctx, out), static_cast<std::int64_t>(hidden_values));
            if (c.projection > 0) {
                // The pooled row comes from the normalised last layer even when the hidden states
                // are the penultimate ones. The offset is in bytes: nb[1] is the stride from one
                // position to the next.
                ggml_tensor* pooled = ggml_view_1d(ctx, last, c.hidden, eot * last->nb[1]);
                pooled = ggml_mul_mat(ctx, w["text_projection.weight"], pooled);
                out = ggml_concat(ctx, out, pooled, 0);
            }
            return out;
        },
        threads);
    if (!values) return fail(std::move(values.error()));
    TextEncoding result;
    result.hidden.assign(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(hidden_values));
    // Whatever follows the hidden states is the pooled vector, so it is empty when there is no
    // projection.
    result.pooled.assign(values->begin() + static_cast<std::ptrdiff_t>(hidden_values), values->end());
    return result;
}

}  // namespace quill::local_image

/*
 * Describes an image VAE decoder twice: once as the list of tensors its weight file must supply,
 * once as the ggml graph that turns latents into a three-channel picture. vae_tensors and
 * run_vae_decoder walk the same layers in the same order and build the same name strings. The two
 * are tied together only by those strings and by the loop bounds taken from VaeConfig, so a layer
 * changed in one must be changed in the other. The helpers come in pairs as well: resnet_shapes
 * lists what resnet reads.
 */
#include <utility>

#include "graph_ops.hpp"
#include "local_image/networks.hpp"

namespace quill::local_image {
namespace {

using Shapes = std::vector<TensorShape>;

void add(Shapes& out, const std::string& name, std::vector<std::int64_t> shape) { out.push_back({name, std::move(shape)}); }

void norm_shapes(Shapes& out, const std::string& p, std::int64_t c) {
    add(out, p + ".weight", {c});
    add(out, p + ".bias", {c});
}

// Shapes are written outermost dimension first, the reverse of ggml's ne order. With 512 channels
// out, 4 in and a kernel of 3, the weight is {512, 4, 3, 3} and the bias {512}.
void conv_shapes(Shapes& out, const std::string& p, std::int64_t out_ch, std::int64_t in_ch, std::int64_t k) {
    add(out, p + ".weight", {out_ch, in_ch, k, k});
    add(out, p + ".bias", {out_ch});
}

void resnet_shapes(Shapes& out, const std::string& p, std::int64_t in, std::int64_t ch) {
    norm_shapes(out, p + ".norm1", in);
    conv_shapes(out, p + ".conv1", ch, in, 3);
    norm_shapes(out, p + ".norm2", ch);
    conv_shapes(out, p + ".conv2", ch, ch, 3);
    // The residual sum needs equal channel counts, so a 1x1 projection of the input is listed only
    // where the count changes. resnet() gets no channel counts and decides by whether this weight
    // is present.
    if (in != ch) conv_shapes(out, p + ".conv_shortcut", ch, in, 1);
}

constexpr float k_eps = 1e-6f;

ggml_tensor* resnet(ggml_context* ctx, const NetworkWeights& w, const std::string& p, ggml_tensor* x, int groups) {
    ggml_tensor* h = ops::group_norm_silu(ctx, w, p + ".norm1", x, groups, k_eps);
    h = ops::conv2d(ctx, w, p + ".conv1", h, 1, 1);
    h = ops::group_norm_silu(ctx, w, p + ".norm2", h, groups, k_eps);
    // h was already built from the unprojected input, so replacing x here changes only the
    // residual branch.
    if (w.has(p + ".conv_shortcut.weight")) x = ops::conv2d(ctx, w, p + ".conv_shortcut", x, 1, 0);
    return ops::conv2d(ctx, w, p + ".conv2", h, 1, 1, {.addend = x});
}

// The middle block's single-head self-attention over the picture's places.
ggml_tensor* self_attention(ggml_context* ctx, const NetworkWeights& w, const std::string& p, ggml_tensor* x,
                            int groups) {
    // Read before the picture is flattened to tokens, because to_picture needs both sizes to
    // restore the layout.
    const std::int64_t width = x->ne[0], height = x->ne[1];
    ggml_tensor* h = ops::to_tokens(ctx, ops::group_norm(ctx, w, p + ".group_norm", x, groups, k_eps));
    ggml_tensor* q = ops::linear(ctx, w, p + ".to_q", h);
    ggml_tensor* k = ops::linear(ctx, w, p + ".to_k", h);
    ggml_tensor* v = ops::linear(ctx, w, p + ".to_v", h);
    h = ops::linear(ctx, w, p + ".to_out.0", ops::attention(ctx, q, k, v, 1, false));
    return ggml_add(ctx, x, ops::to_picture(ctx, h, width, height));
}

}  // namespace

std::vector<TensorShape> vae_tensors(const VaeConfig& c) {
    Shapes out;
    // Channels run from the picture end to the latent end, so the decoder starts at the last
    // entry. The list must not be empty, as back() and front() are read without a check.
    const std::int64_t deepest = c.channels.back();
    conv_shapes(out, "post_quant_conv", c.latent_channels, c.latent_channels, 1);
    conv_shapes(out, "decoder.conv_in", deepest, c.latent_channels, 3);
    resnet_shapes(out, "decoder.mid_block.resnets.0", deepest, deepest);
    norm_shapes(out, "decoder.mid_block.attentions.0.group_norm", deepest);
    // VAE files of the 1.x and 2.x generation name these query, key, value
    // and proj_attn; the layers and their shapes are the same.
    const std::string attention = "decoder.mid_block.attentions.0.";
    const std::pair<const char*, const char*> projections[] = {
        {"to_q", "query"}, {"to_k", "key"}, {"to_v", "value"}, {"to_out.0", "proj_attn"}};
    for (const auto& [name, older] : projections) {
        // The third field carries the older name as an alternative. The graph asks only for the
        // newer one.
        out.push_back({attention + name + ".weight", {deepest, deepest}, {attention + older + ".weight"}});
        out.push_back({attention + name + ".bias", {deepest}, {attention + older + ".bias"}});
    }
    resnet_shapes(out, "decoder.mid_block.resnets.1", deepest, deepest);
    const int n = static_cast<int>(c.channels.size());
    // prev is the channel count leaving the previous block. With channels {128, 256, 512, 512} the
    // blocks run 512, 512, 256, 128, so only the first resnet of blocks 2 and 3 changes width and
    // gets a shortcut.
    std::int64_t prev = deepest;
    for (int i = 0; i < n; ++i) {
        const std::int64_t ch = c.channels[static_cast<std::size_t>(n - 1 - i)];
        const std::string p = "decoder.up_blocks." + std::to_string(i);
        // The bound is inclusive: layers_per_block of 2 gives three resnets in each block.
        for (int j = 0; j <= c.layers_per_block; ++j) resnet_shapes(out, p + ".resnets." + std::to_string(j), j ? ch : prev, ch);
        if (i + 1 < n) conv_shapes(out, p + ".upsamplers.0.conv", ch, ch, 3);
        prev = ch;
    }
    norm_shapes(out, "decoder.conv_norm_out", c.channels.front());
    conv_shapes(out, "decoder.conv_out", 3, c.channels.front(), 3);
    return out;
}

Result<std::vector<float>> run_vae_decoder(GraphRunner& runner, const NetworkWeights& w, const VaeConfig& c,
                                           std::span<const float> latents, int width, int height, int threads) {
    // Width and height are those of the latents, not of the finished picture: 4 channels at 64 by
    // 64 need 16,384 values.
    if (latents.size() != static_cast<std::size_t>(c.latent_channels) * width * height)
        return fail("latents of the wrong size");
    const int n = static_cast<int>(c.channels.size());
    return runner.run(
        [&](ggml_context* ctx, std::vector<GraphInput>& inputs) {
            // ne[0] varies fastest, so the latents are laid out row by row, one whole channel
            // after another.
            ggml_tensor* z = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, width, height, c.latent_channels, 1);
            inputs.push_back({z, latents, {}});
            ggml_tensor* h = ops::conv2d(ctx, w, "post_quant_conv", z, 1, 0);
            h = ops::conv2d(ctx, w, "decoder.conv_in", h, 1, 1);
            h = resnet(ctx, w, "decoder.mid_block.resnets.0", h, c.groups);
            h = self_attention(ctx, w, "decoder.mid_block.attentions.0", h, c.groups);
            h = resnet(ctx, w, "decoder.mid_block.resnets.1", h, c.groups);
            for (int i = 0; i < n; ++i) {
                const std::string p = "decoder.up_blocks." + std::to_string(i);
                for (int j = 0; j <= c.layers_per_block; ++j)
                    h = resnet(ctx, w, p + ".resnets." + std::to_string(j), h, c.groups);
                // The last block has no upsampler, matching the list in vae_tensors: four blocks
                // upsample three times.
                if (i + 1 < n) {
                    h = ops::upsample_conv2d(ctx, w, p + ".upsamplers.0.conv", h);
                }
            }
            h = ops::group_norm_silu(ctx, w, "decoder.conv_norm_out", h, c.groups, k_eps);
            // The graph ends on the bare convolution, with no clamp or rescaling to a pixel range.
            return ops::conv2d(ctx, w, "decoder.conv_out", h, 1, 1);
        },
        threads);
}

}  // namespace quill::local_image

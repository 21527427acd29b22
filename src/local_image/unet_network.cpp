/*
 * Describes the UNet twice: unet_tensors lists the weights it needs with their shapes, and
 * run_unet builds and computes the graph that reads them. The two walk the same path, down through
 * the levels, through the middle block and back up with skip connections, and must agree on each
 * name and size. A change to one therefore needs the same change in the other. The helpers come in
 * matching pairs too, such as resnet_shapes with resnet and transformer_shapes with transformer.
 */
#include <stdexcept>

#include "graph_ops.hpp"
#include "local_image/networks.hpp"

namespace quill::local_image {
namespace {

using Shapes = std::vector<TensorShape>;

// One level's sizes as the network is laid out.
struct Level {
    int channels;
    bool attention;
    int depth;
};

// Width of the time embedding, four times the first level's channels: 320 gives 1280.
int time_dim(const UNetConfig& c) { return c.channels.front() * 4; }
// A positive head_dim fixes the size of a head and lets the count vary, so 640 channels at 64 give
// 10 heads; otherwise the count is fixed.
int heads_at(const UNetConfig& c, int channels) { return c.head_dim > 0 ? channels / c.head_dim : c.heads; }
int levels(const UNetConfig& c) { return static_cast<int>(c.channels.size()); }

void add(Shapes& out, const std::string& name, std::vector<std::int64_t> shape) { out.push_back({name, std::move(shape)}); }

void norm_shapes(Shapes& out, const std::string& p, std::int64_t c) {
    add(out, p + ".weight", {c});
    add(out, p + ".bias", {c});
}

// Lists the weights of one residual block that takes `in` channels to `ch`. Shapes are in stored
// order, outputs first; load reverses them for ggml.
void resnet_shapes(Shapes& out, const std::string& p, std::int64_t in, std::int64_t ch, std::int64_t temb) {
    norm_shapes(out, p + ".norm1", in);
    add(out, p + ".conv1.weight", {ch, in, 3, 3});
    add(out, p + ".conv1.bias", {ch});
    // A temb of 0 describes a block without time input, matching the null g.temb case in resnet.
    if (temb > 0) {
        add(out, p + ".time_emb_proj.weight", {ch, temb});
        add(out, p + ".time_emb_proj.bias", {ch});
    }
    norm_shapes(out, p + ".norm2", ch);
    add(out, p + ".conv2.weight", {ch, ch, 3, 3});
    add(out, p + ".conv2.bias", {ch});
    // The block adds its input to its output, so a 1x1 convolution is needed when the channel
    // counts differ. resnet looks for this weight to decide whether to apply it.
    if (in != ch) {
        add(out, p + ".conv_shortcut.weight", {ch, in, 1, 1});
        add(out, p + ".conv_shortcut.bias", {ch});
    }
}

void transformer_shapes(Shapes& out, const UNetConfig& c, const std::string& p, std::int64_t ch, int depth) {
    norm_shapes(out, p + ".norm", ch);
    for (const char* proj : {".proj_in", ".proj_out"}) {
        // Both forms hold ch * ch values, but the shape must match the way transformer applies
        // them: to tokens or to the picture.
        if (c.linear_projection) add(out, p + proj + ".weight", {ch, ch});
        else add(out, p + proj + ".weight", {ch, ch, 1, 1});
        add(out, p + proj + ".bias", {ch});
    }
    for (int k = 0; k < depth; ++k) {
        const std::string b = p + ".transformer_blocks." + std::to_string(k);
        for (const char* n : {".norm1", ".norm2", ".norm3"}) norm_shapes(out, b + n, ch);
        for (const char* a : {".attn1", ".attn2"}) {
            // attn1 attends within the picture, so its keys and values come from ch channels;
            // attn2 reads the text, which is cross_dim wide.
            const std::int64_t kv = std::string_view(a) == ".attn1" ? ch : c.cross_dim;
            add(out, b + a + ".to_q.weight", {ch, ch});
            add(out, b + a + ".to_k.weight", {ch, kv});
            add(out, b + a + ".to_v.weight", {ch, kv});
            add(out, b + a + ".to_out.0.weight", {ch, ch});
            add(out, b + a + ".to_out.0.bias", {ch});
        }
        // Eight times the width, because the layer yields a hidden part and a gate of 4 * ch each;
        // the second layer takes just the 4 * ch product.
        add(out, b + ".ff.net.0.proj.weight", {ch * 8, ch});
        add(out, b + ".ff.net.0.proj.bias", {ch * 8});
        add(out, b + ".ff.net.2.weight", {ch, ch * 4});
        add(out, b + ".ff.net.2.bias", {ch});
    }
}

void conv_shapes(Shapes& out, const std::string& p, std::int64_t out_ch, std::int64_t in_ch, std::int64_t k) {
    add(out, p + ".weight", {out_ch, in_ch, k, k});
    add(out, p + ".bias", {out_ch});
}

// Channels of the skip connections, in the order the down path makes them.
std::vector<int> skip_channels(const UNetConfig& c) {
    // With channels {32, 64} and one layer per block this gives {32, 32, 32, 64}: the first
    // convolution, a layer, a downsample and a layer. There are levels * (layers_per_block + 1)
    // entries, exactly as many as the up path pops.
    std::vector<int> skips = {c.channels.front()};
    for (int i = 0; i < levels(c); ++i) {
        for (int j = 0; j < c.layers_per_block; ++j) skips.push_back(c.channels[static_cast<std::size_t>(i)]);
        if (i + 1 < levels(c)) skips.push_back(c.channels[static_cast<std::size_t>(i)]);
    }
    return skips;
}

// What the block builders share while one graph is built. It holds references to the weights and
// config, so it must not outlive the build callback.
struct Graph {
    ggml_context* ctx;
    const NetworkWeights& w;
    const UNetConfig& c;
    ggml_tensor* temb;     // silu(time embedding), [time_dim, B]
    ggml_tensor* context;  // [cross, tokens, B]
};

// Residual block: two normalized 3x3 convolutions with the time embedding added between them as
// one shift per channel, and the input added at the end. Width and height are unchanged.
ggml_tensor* resnet(const Graph& g, const std::string& p, ggml_tensor* x, int groups, float eps) {
    ggml_context* ctx = g.ctx;
    ggml_tensor* h = ops::group_norm_silu(ctx, g.w, p + ".norm1", x, groups, eps);
    ops::ConvExtras time;
    if (g.temb) time.channel_shift = ops::linear(ctx, g.w, p + ".time_emb_proj", g.temb);  // [C, B]
    h = ops::conv2d(ctx, g.w, p + ".conv1", h, 1, 1, time);
    h = ops::group_norm_silu(ctx, g.w, p + ".norm2", h, groups, eps);
    if (g.w.has(p + ".conv_shortcut.weight")) x = ops::conv2d(ctx, g.w, p + ".conv_shortcut", x, 1, 0);
    return ops::conv2d(ctx, g.w, p + ".conv2", h, 1, 1, {.addend = x});
}

// Queries come from x, keys and values from kv; passing x for both makes it self-attention. The
// three projections have no bias, so plain matrix products do, while the output projection has
// one.
ggml_tensor* cross_attention(const Graph& g, const std::string& p, ggml_tensor* x, ggml_tensor* kv, int heads) {
    ggml_tensor* q = ggml_mul_mat(g.ctx, g.w[p + ".to_q.weight"], x);
    ggml_tensor* k = ggml_mul_mat(g.ctx, g.w[p + ".to_k.weight"], kv);
    ggml_tensor* v = ggml_mul_mat(g.ctx, g.w[p + ".to_v.weight"], kv);
    return ops::linear(g.ctx, g.w, p + ".to_out.0", ops::attention(g.ctx, q, k, v, heads, false));
}

ggml_tensor* transformer(const Graph& g, const std::string& p, ggml_tensor* x, int depth) {
    ggml_context* ctx = g.ctx;
    // The sizes are kept because the token form merges width and height, and the picture must be
    // restored at the end.
    const std::int64_t width = x->ne[0], height = x->ne[1], ch = x->ne[2];
    const int heads = heads_at(g.c, static_cast<int>(ch));
    // This epsilon is 1e-6, unlike the 1e-5 that the residual blocks and layer norms use.
    ggml_tensor* h = ops::group_norm(ctx, g.w, p + ".norm", x, g.c.groups, 1e-6f);
    // The order depends on the projection: a linear one works on tokens, so flattening comes
    // first, while a convolution needs the picture and flattening follows it.
    if (g.c.linear_projection) h = ops::linear(ctx, g.w, p + ".proj_in", ops::to_tokens(ctx, h));
    else h = ops::to_tokens(ctx, ops::conv2d(ctx, g.w, p + ".proj_in", h, 1, 0));
    for (int k = 0; k < depth; ++k) {
        const std::string b = p + ".transformer_blocks." + std::to_string(k);
        ggml_tensor* n = ops::layer_norm(ctx, g.w, b + ".norm1", h, 1e-5f);
        h = ggml_add(ctx, h, cross_attention(g, b + ".attn1", n, n, heads));
        n = ops::layer_norm(ctx, g.w, b + ".norm2", h, 1e-5f);
        h = ggml_add(ctx, h, cross_attention(g, b + ".attn2", n, g.context, heads));
        n = ops::layer_norm(ctx, g.w, b + ".norm3", h, 1e-5f);
        ggml_tensor* proj = ops::linear(ctx, g.w, b + ".ff.net.0.proj", n);  // [8C, N, B]: hidden, then gate
        // For 64 channels proj is 512 wide, so inner is 256 and the gate starts 256 * 4 = 1024
        // bytes into each row.
        const std::int64_t inner = proj->ne[0] / 2;
        ggml_tensor* hidden = ggml_view_3d(ctx, proj, inner, proj->ne[1], proj->ne[2], proj->nb[1], proj->nb[2], 0);
        ggml_tensor* gate = ggml_view_3d(ctx, proj, inner, proj->ne[1], proj->ne[2], proj->nb[1], proj->nb[2],
                                         static_cast<std::size_t>(inner) * proj->nb[0]);
        // The two views skip over each other's half of a row, so ggml_cont packs them into
        // contiguous tensors first.
        ggml_tensor* ff = ggml_mul(ctx, ggml_cont(ctx, hidden), ops::gelu(ctx, ggml_cont(ctx, gate)));
        h = ggml_add(ctx, h, ops::linear(ctx, g.w, b + ".ff.net.2", ff));
    }
    // Undoes the entry in reverse order, and both branches add the original x, so the blocks learn
    // a change to the picture features.
    if (!g.c.linear_projection)
        return ops::conv2d(ctx, g.w, p + ".proj_out", ops::to_picture(ctx, h, width, height), 1, 0, {.addend = x});
    return ggml_add(ctx, x, ops::to_picture(ctx, ops::linear(ctx, g.w, p + ".proj_out", h), width, height));
}

}  // namespace

// Lists the tensors for NetworkWeights::load. Names and channel counts must follow run_unet step
// by step, since the graph looks its weights up by these names.
std::vector<TensorShape> unet_tensors(const UNetConfig& c) {
    Shapes out;
    const std::int64_t c0 = c.channels.front(), temb = time_dim(c);
    add(out, "time_embedding.linear_1.weight", {temb, c0});
    add(out, "time_embedding.linear_1.bias", {temb});
    add(out, "time_embedding.linear_2.weight", {temb, temb});
    add(out, "time_embedding.linear_2.bias", {temb});
    if (c.addition_pooled > 0) {
        // The input is the pooled text followed by six embedded time ids: 1280 + 6 * 256 = 2816 in
        // the large config, 40 + 6 * 8 = 88 in the tiny one.
        add(out, "add_embedding.linear_1.weight", {temb, c.addition_pooled + 6 * c.addition_time_dim});
        add(out, "add_embedding.linear_1.bias", {temb});
        add(out, "add_embedding.linear_2.weight", {temb, temb});
        add(out, "add_embedding.linear_2.bias", {temb});
    }
    conv_shapes(out, "conv_in", c0, 4, 3);
    int in = static_cast<int>(c0);
    for (int i = 0; i < levels(c); ++i) {
        const int ch = c.channels[static_cast<std::size_t>(i)];
        const std::string p = "down_blocks." + std::to_string(i);
        for (int j = 0; j < c.layers_per_block; ++j) {
            // The first block of a level takes the previous level's channels; the following ones
            // already have ch.
            resnet_shapes(out, p + ".resnets." + std::to_string(j), j == 0 ? in : ch, ch, temb);
            if (c.attention[static_cast<std::size_t>(i)])
                transformer_shapes(out, c, p + ".attentions." + std::to_string(j), ch, c.depth[static_cast<std::size_t>(i)]);
        }
        // The last level has no downsample, so n levels halve the picture n - 1 times.
        if (i + 1 < levels(c)) conv_shapes(out, p + ".downsamplers.0.conv", ch, ch, 3);
        in = ch;
    }
    const int deepest = c.channels.back();
    resnet_shapes(out, "mid_block.resnets.0", deepest, deepest, temb);
    transformer_shapes(out, c, "mid_block.attentions.0", deepest, c.mid_depth);
    resnet_shapes(out, "mid_block.resnets.1", deepest, deepest, temb);
    // Used as a stack: the up path takes the skips in the reverse of the order in which they were
    // made.
    std::vector<int> skips = skip_channels(c);
    int prev = deepest;
    for (int i = 0; i < levels(c); ++i) {
        const int level = levels(c) - 1 - i;
        const int ch = c.channels[static_cast<std::size_t>(level)];
        const std::string p = "up_blocks." + std::to_string(i);
        // One block more than on the way down, because a level also consumes the skip from the
        // downsample, or from conv_in at the top.
        for (int j = 0; j <= c.layers_per_block; ++j) {
            const int skip = skips.back();
            skips.pop_back();
            // The skip's channels are joined to the input. With channels {32, 64} and one layer,
            // the inputs are 64 + 64 = 128, 64 + 32 = 96, 64 + 32 = 96 and 32 + 32 = 64.
            resnet_shapes(out, p + ".resnets." + std::to_string(j), (j == 0 ? prev : ch) + skip, ch, temb);
            if (c.attention[static_cast<std::size_t>(level)])
                transformer_shapes(out, c, p + ".attentions." + std::to_string(j), ch, c.depth[static_cast<std::size_t>(level)]);
        }
        if (i + 1 < levels(c)) conv_shapes(out, p + ".upsamplers.0.conv", ch, ch, 3);
        prev = ch;
    }
    norm_shapes(out, "conv_norm_out", c0);
    conv_shapes(out, "conv_out", 4, c0, 3);
    return out;
}

// Predicts the noise in a batch of latents at one timestep. Input sizes are checked before the
// graph is built, and the result has the same layout and size as in.latents.
Result<std::vector<float>> run_unet(GraphRunner& runner, const NetworkWeights& w, const UNetConfig& c,
                                    const UNetInput& in, int threads) {
    const std::size_t picture = static_cast<std::size_t>(in.batch) * 4 * in.width * in.height;
    if (in.latents.size() != picture) return fail("latents of the wrong size");
    if (in.context.size() != static_cast<std::size_t>(in.batch) * in.tokens * c.cross_dim)
        return fail("text embeddings of the wrong size");
    // Each side must halve exactly at each downsample. With three levels scale is 4: a width of 66
    // would shrink to 33 and then 17, and 17 doubled is 34, which cannot be joined to the skip of
    // 33.
    const int scale = 1 << (levels(c) - 1);
    if (in.width % scale || in.height % scale) return fail("latents not divisible by the UNet's levels");
    const bool added = c.addition_pooled > 0;
    if (added && (in.pooled.size() != static_cast<std::size_t>(in.batch) * c.addition_pooled || in.time_ids.size() != 6))
        return fail("the added text-time embedding needs the pooled text and six time ids");
    // The whole batch shares one timestep and one set of six time ids, so both are repeated per
    // picture. These vectors stay alive until run has returned.
    std::vector<float> timesteps(static_cast<std::size_t>(in.batch), in.timestep);
    std::vector<float> time_ids;
    for (int b = 0; b < in.batch; ++b) time_ids.insert(time_ids.end(), in.time_ids.begin(), in.time_ids.end());

    return runner.run(
        [&](ggml_context* ctx, std::vector<GraphInput>& inputs) {
            // ggml sizes run from the innermost dimension out, so the latents are stored picture
            // by picture, then channel, row and column.
            ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, in.width, in.height, 4, in.batch);
            ggml_tensor* context = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.cross_dim, in.tokens, in.batch);
            ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, in.batch);
            inputs.push_back({x, in.latents, {}});
            inputs.push_back({context, in.context, {}});
            inputs.push_back({t, timesteps, {}});

            // The sinusoidal embedding has the width of the first level, as linear_1 expects; the
            // two linear layers then bring it to time_dim.
            ggml_tensor* temb = ggml_timestep_embedding(ctx, t, c.channels.front(), 10000);
            temb = ops::linear(ctx, w, "time_embedding.linear_1", temb);
            temb = ops::linear(ctx, w, "time_embedding.linear_2", ggml_silu(ctx, temb));
            if (added) {
                ggml_tensor* pooled = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.addition_pooled, in.batch);
                ggml_tensor* ids = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6 * in.batch);
                inputs.push_back({pooled, in.pooled, {}});
                inputs.push_back({ids, time_ids, {}});
                ggml_tensor* te = ggml_timestep_embedding(ctx, ids, c.addition_time_dim, 10000);  // [dim, 6B]
                // Joins the six separate id embeddings of a picture into one row, so that it can
                // be appended to that picture's pooled text.
                te = ggml_reshape_2d(ctx, te, 6 * c.addition_time_dim, in.batch);
                ggml_tensor* a = ggml_concat(ctx, pooled, te, 0);
                a = ops::linear(ctx, w, "add_embedding.linear_1", a);
                a = ops::linear(ctx, w, "add_embedding.linear_2", ggml_silu(ctx, a));
                temb = ggml_add(ctx, temb, a);
            }
            // The activation is applied once here, since the residual blocks all project the same
            // activated embedding.
            const Graph g{ctx, w, c, ggml_silu(ctx, temb), context};
            const float eps = 1e-5f;

            ggml_tensor* h = ops::conv2d(ctx, w, "conv_in", x, 1, 1);
            // Pushes must match skip_channels entry for entry: one here, one after each layer and
            // one after each downsample.
            std::vector<ggml_tensor*> skips = {h};
            for (int i = 0; i < levels(c); ++i) {
                const std::string p = "down_blocks." + std::to_string(i);
                for (int j = 0; j < c.layers_per_block; ++j) {
                    h = resnet(g, p + ".resnets." + std::to_string(j), h, c.groups, eps);
                    if (c.attention[static_cast<std::size_t>(i)])
                        h = transformer(g, p + ".attentions." + std::to_string(j), h, c.depth[static_cast<std::size_t>(i)]);
                    skips.push_back(h);
                }
                if (i + 1 < levels(c)) {
                    h = ops::conv2d(ctx, w, p + ".downsamplers.0.conv", h, 2, 1);
                    skips.push_back(h);
                }
            }
            h = resnet(g, "mid_block.resnets.0", h, c.groups, eps);
            h = transformer(g, "mid_block.attentions.0", h, c.mid_depth);
            h = resnet(g, "mid_block.resnets.1", h, c.groups, eps);
            for (int i = 0; i < levels(c); ++i) {
                const int level = levels(c) - 1 - i;
                const std::string p = "up_blocks." + std::to_string(i);
                for (int j = 0; j <= c.layers_per_block; ++j) {
                    // Joins along the channels, with the current features first and the skip
                    // second; the weights of the next block depend on that order.
                    h = ggml_concat(ctx, h, skips.back(), 2);
                    skips.pop_back();
                    h = resnet(g, p + ".resnets." + std::to_string(j), h, c.groups, eps);
                    if (c.attention[static_cast<std::size_t>(level)])
                        h = transformer(g, p + ".attentions." + std::to_string(j), h, c.depth[static_cast<std::size_t>(level)]);
                }
                if (i + 1 < levels(c)) {
                    // Doubles the picture back to the size of the next level's skips; the top
                    // level is already at full size and has no upsampler.
                    h = ops::upsample_conv2d(ctx, w, p + ".upsamplers.0.conv", h);
                }
            }
            h = ops::group_norm_silu(ctx, w, "conv_norm_out", h, c.groups, eps);
            // Returns to 4 channels, so the output lines up element by element with the latents.
            return ops::conv2d(ctx, w, "conv_out", h, 1, 1);
        },
        threads);
}

}  // namespace quill::local_image

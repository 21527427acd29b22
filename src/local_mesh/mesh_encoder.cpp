// The picture encoder and triplane backbone as one ggml graph per layer or
// block, so cancel checks and progress fall between them and only one
// layer's working tensors exist at a time.
#include <ggml.h>

#include <cmath>

#include "engine_weights.hpp"
#include "gelu_op.hpp"
#include "ggml_graph.hpp"
#include "local_mesh/mesh_engine.hpp"
#include "weight_lookup.hpp"

namespace quill::local_mesh {
namespace {

// A 512-pixel side in steps of 16 gives 32 patches. The class token is extra, so picture sequences
// hold k_tokens + 1 = 1025 rows.
constexpr std::int64_t k_tokens = 1024;      // 32 x 32 patches
constexpr std::int64_t k_plane_tokens = 3072;  // 3 planes x 32 x 32

Status check_cancel(const std::atomic<bool>& cancel) {
    if (cancel.load()) return fail("cancelled");
    return {};
}

// A null bias means the layer has none. Fetch also returns null after a fault, so its ok() must be
// checked before these go into a graph.
struct Linear {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
};
struct Norm {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
};
struct Attention {
    Linear q, k, v, o;
};

// With w as [in, out] and x as [in, N] the product is [out, N], and the bias is repeated over the
// N tokens.
ggml_tensor* linear(ggml_context* c, ggml_tensor* x, const Linear& l) {
    ggml_tensor* y = ggml_mul_mat(c, l.w, x);
    return l.b ? ggml_add(c, y, l.b) : y;
}

// ggml_norm works along the innermost dimension, so each token is normalised by itself before the
// learned scale and shift.
ggml_tensor* layer_norm(ggml_context* c, ggml_tensor* x, const Norm& n, float eps) {
    return ggml_add(c, ggml_mul(c, ggml_norm(c, x, eps), n.w), n.b);
}

// x: [C, N], context: [Cc, M]; heads of 64. ggml's flash attention takes
// the heads as strided views and keeps a tile of scores at a time with
// its running maximum and sum, all in 32-bit floats, instead of writing
// out an M x N score matrix per head and passing over it again for the
// soft-max (3072 x 3072 x 16 floats, 604 MB, in every backbone block).
ggml_tensor* attention(ggml_context* c, ggml_tensor* x, ggml_tensor* context, const Attention& a, int heads) {
    const std::int64_t n = x->ne[1], m = context->ne[1];
    // Splitting the width into heads copies nothing but needs it to equal 64 x heads: 768 gives 12
    // heads, 1024 gives 16.
    ggml_tensor* q = ggml_reshape_3d(c, linear(c, x, a.q), k_head_width, heads, n);
    ggml_tensor* k = ggml_reshape_3d(c, linear(c, context, a.k), k_head_width, heads, m);
    ggml_tensor* v = ggml_reshape_3d(c, linear(c, context, a.v), k_head_width, heads, m);
    // The permutes put tokens second and heads third, as flash attention expects. The scale 0.125
    // is 1 / sqrt(64) for the head width, and the null mask lets every token attend to the whole
    // context.
    ggml_tensor* out = ggml_flash_attn_ext(c, ggml_permute(c, q, 0, 2, 1, 3), ggml_permute(c, k, 0, 2, 1, 3),
                                           ggml_permute(c, v, 0, 2, 1, 3), nullptr, 0.125f, 0.0f, 0.0f);  // [64, H, N]
    return linear(c, ggml_reshape_2d(c, out, k_head_width * heads, n), a.o);
}

// Fetches weights in order and stops at the first fault.
class Fetch {
public:
    explicit Fetch(const MeshEngine& e) : e_(e) {}
    // After the first fault the remaining calls return null and leave the error alone, so a caller
    // can list all its weights and test ok() once. Shapes are given outermost first, the reverse
    // of ggml's order.
    ggml_tensor* operator()(const std::string& name, const std::vector<std::int64_t>& shape) {
        if (!error_.empty()) return nullptr;
        auto t = named_weight(e_, name, shape);
        if (!t) {
            error_ = t.error();
            return nullptr;
        }
        return *t;
    }
    // The size of dimension `d` (outermost first) of a 2-D weight, or -1.
    std::int64_t rows(const std::string& name) const {
        auto it = e_.tensors.find(name);
        return it == e_.tensors.end() ? -1 : it->second->ne[1];
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    const MeshEngine& e_;
    std::string error_;
};

const std::string k_vit = "image_tokenizer.model.";

// Turns the picture into [D, 1025] tokens: the class token first, then the 1024 patches row by
// row, each with its position added.
Result<std::vector<float>> patch_tokens(const MeshEngine& e, std::span<const float> picture) {
    const std::int64_t d = e.shape.vit_width;
    Fetch w(e);
    ggml_tensor* kernel = w(k_vit + "embeddings.patch_embeddings.projection.weight", {d, 3, 16, 16});
    ggml_tensor* bias = w(k_vit + "embeddings.patch_embeddings.projection.bias", {d});
    ggml_tensor* cls = w(k_vit + "embeddings.cls_token", {1, 1, d});
    ggml_tensor* pe = w(k_vit + "embeddings.position_embeddings", {1, -1, d});
    if (!w.ok()) return fail(w.error());

    constexpr float mean[3] = {0.485f, 0.456f, 0.406f}, stdev[3] = {0.229f, 0.224f, 0.225f};
    std::vector<float> normalised(picture.size());
    const std::size_t plane = picture.size() / 3;
    // i / plane is the channel, since the picture is channel-planar: with 262,144 values a plane,
    // index 262,144 is the first of channel 1. A value of 1.0 in channel 0 becomes (1 - 0.485) /
    // 0.229, about 2.25.
    for (std::size_t i = 0; i < picture.size(); ++i) normalised[i] = (picture[i] - mean[i / plane]) / stdev[i / plane];

    // Every stage borrows the engine's one workspace, which is why stages pass host vectors to
    // each other and not tensors: the next graph overwrites this one's memory.
    GraphRun g(e.weights->workspace);
    ggml_context* c = g.ctx();
    ggml_tensor* pic = g.input(normalised, 512, 512, 3, 1);
    // The stride-16 convolution as patches times the kernel, with the
    // patches kept in 32-bit floats (ggml_conv_2d would round them to 16).
    ggml_tensor* patches = ggml_im2col(c, kernel, pic, 16, 16, 0, 0, 1, 1, true, GGML_TYPE_F32);  // [768, 32, 32, 1]
    patches = ggml_reshape_2d(c, patches, patches->ne[0], k_tokens);
    // Each patch is 3 x 16 x 16 = 768 values in the same order as the flattened kernel, so one
    // product gives what the convolution would at every patch.
    ggml_tensor* x = ggml_mul_mat(c, ggml_reshape_2d(c, kernel, 3 * 16 * 16, d), patches);  // [D, 1024]
    x = ggml_add(c, x, bias);
    x = ggml_add(c, x, g.input(e.position_table, d, k_tokens));
    // The interpolated table covers only patches; the class token takes row 0 of the checkpoint's
    // own position table.
    ggml_tensor* first = ggml_add(c, ggml_reshape_2d(c, cls, d, 1), ggml_view_2d(c, pe, d, 1, pe->nb[1], 0));
    x = ggml_concat(c, first, x, 1);  // [D, 1025]
    if (auto s = g.compute(x); !s) return fail(std::move(s.error()));
    return GraphRun::read(x);
}

// One encoder layer: attention and then the feed-forward, each reading normalised tokens and
// adding its result to the unnormalised ones. The output has the input's size, so layers chain.
Result<std::vector<float>> vit_layer(const MeshEngine& e, int i, const std::vector<float>& tokens) {
    const std::int64_t d = e.shape.vit_width;
    const std::string p = k_vit + "encoder.layer." + std::to_string(i) + ".";
    Fetch w(e);
    // MeshShape has no feed-forward width, so it is taken from the checkpoint; the shapes asked of
    // `up` and `down` below then tie the two layers to the same width.
    const std::int64_t ff = w.rows(p + "intermediate.dense.weight");
    Norm before{w(p + "layernorm_before.weight", {d}), w(p + "layernorm_before.bias", {d})};
    Attention att;
    att.q = {w(p + "attention.attention.query.weight", {d, d}), w(p + "attention.attention.query.bias", {d})};
    att.k = {w(p + "attention.attention.key.weight", {d, d}), w(p + "attention.attention.key.bias", {d})};
    att.v = {w(p + "attention.attention.value.weight", {d, d}), w(p + "attention.attention.value.bias", {d})};
    att.o = {w(p + "attention.output.dense.weight", {d, d}), w(p + "attention.output.dense.bias", {d})};
    Norm after{w(p + "layernorm_after.weight", {d}), w(p + "layernorm_after.bias", {d})};
    Linear up{w(p + "intermediate.dense.weight", {ff, d}), w(p + "intermediate.dense.bias", {ff})};
    Linear down{w(p + "output.dense.weight", {d, ff}), w(p + "output.dense.bias", {d})};
    if (!w.ok()) return fail(w.error());

    GraphRun g(e.weights->workspace);
    ggml_context* c = g.ctx();
    ggml_tensor* x = g.input(tokens, d, k_tokens + 1);
    ggml_tensor* h = layer_norm(c, x, before, 1e-12f);
    x = ggml_add(c, x, attention(c, h, h, att, static_cast<int>(d / k_head_width)));
    h = layer_norm(c, x, after, 1e-12f);
    x = ggml_add(c, x, linear(c, gelu_erf(c, linear(c, h, up)), down));
    if (auto s = g.compute(x); !s) return fail(std::move(s.error()));
    return GraphRun::read(x);
}

// Runs once after the last encoder layer; its result is the context that every backbone block
// attends to.
Result<std::vector<float>> final_norm(const MeshEngine& e, const std::vector<float>& tokens) {
    const std::int64_t d = e.shape.vit_width;
    Fetch w(e);
    Norm n{w(k_vit + "layernorm.weight", {d}), w(k_vit + "layernorm.bias", {d})};
    if (!w.ok()) return fail(w.error());
    GraphRun g(e.weights->workspace);
    ggml_tensor* x = layer_norm(g.ctx(), g.input(tokens, d, k_tokens + 1), n, 1e-12f);
    if (auto s = g.compute(x); !s) return fail(std::move(s.error()));
    return GraphRun::read(x);
}

// The triplane tokens as [3072, W] in ggml order: torch's 1 x W x 3072.
Result<std::vector<float>> plane_tokens(const MeshEngine& e) {
    const std::int64_t wd = e.shape.width;
    auto t = named_weight(e, "tokenizer.embeddings", {3, wd, 32, 32});
    if (!t) return fail(std::move(t.error()));
    // Read directly rather than through a graph, which relies on the weights being 32-bit floats
    // in host memory.
    const float* src = static_cast<const float*>((*t)->data);
    std::vector<float> r(static_cast<std::size_t>(wd * k_plane_tokens));
    // The source runs plane, channel, cell and the result channel, plane, cell, so each 1024-cell
    // run moves whole. With a width of 1024, plane 1 of channel 2 goes from offset 1,050,624 to 2
    // x 3072 + 1024 = 7168.
    for (std::int64_t p = 0; p < 3; ++p)
        for (std::int64_t ch = 0; ch < wd; ++ch)
            std::copy_n(src + (p * wd + ch) * k_tokens, k_tokens, r.begin() + ch * k_plane_tokens + p * k_tokens);
    return r;
}

Result<std::vector<float>> backbone_input(const MeshEngine& e, const std::vector<float>& r) {
    const std::int64_t wd = e.shape.width;
    Fetch w(e);
    Norm gn{w("backbone.norm.weight", {wd}), w("backbone.norm.bias", {wd})};
    Linear in{w("backbone.proj_in.weight", {wd, wd}), w("backbone.proj_in.bias", {wd})};
    if (!w.ok()) return fail(w.error());
    GraphRun g(e.weights->workspace);
    ggml_context* c = g.ctx();
    // ggml groups along the third dimension, so the channels are put there with a dimension of 1
    // before them. At a width of 1024 each of the 32 groups spans 32 channels over all 3072 cells.
    ggml_tensor* h = ggml_group_norm(c, g.input(r, k_plane_tokens, 1, wd, 1), 32, 1e-6f);
    // The scale and shift are per channel, so they are reshaped to line up with the third
    // dimension; left as [W] they would be matched against the cells.
    h = ggml_add(c, ggml_mul(c, h, ggml_reshape_4d(c, gn.w, 1, 1, wd, 1)), ggml_reshape_4d(c, gn.b, 1, 1, wd, 1));
    // Moves the channels innermost, making each plane cell a token of width W for linear() and the
    // blocks.
    h = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, h, k_plane_tokens, wd)));  // [W, 3072]
    h = linear(c, h, in);
    if (auto s = g.compute(h); !s) return fail(std::move(s.error()));
    return GraphRun::read(h);
}

// One backbone block in three residual steps: the plane tokens attend to each other, then to the
// picture's tokens, then pass a gated feed-forward. Only `hidden` changes from block to block;
// `context` is the same for all.
Result<std::vector<float>> backbone_block(const MeshEngine& e, int i, const std::vector<float>& hidden,
                                          const std::vector<float>& context) {
    const std::int64_t wd = e.shape.width, d = e.shape.vit_width;
    const std::string p = "backbone.transformer_blocks." + std::to_string(i) + ".";
    Fetch w(e);
    // Twice the feed-forward width F, because the projection yields both halves that gated_gelu
    // multiplies; the layer after it therefore takes ff2 / 2 inputs.
    const std::int64_t ff2 = w.rows(p + "ff.net.0.proj.weight");
    Norm n1{w(p + "norm1.weight", {wd}), w(p + "norm1.bias", {wd})};
    Attention self, cross;
    self.q = {w(p + "attn1.to_q.weight", {wd, wd}), nullptr};
    self.k = {w(p + "attn1.to_k.weight", {wd, wd}), nullptr};
    self.v = {w(p + "attn1.to_v.weight", {wd, wd}), nullptr};
    self.o = {w(p + "attn1.to_out.0.weight", {wd, wd}), w(p + "attn1.to_out.0.bias", {wd})};
    Norm n2{w(p + "norm2.weight", {wd}), w(p + "norm2.bias", {wd})};
    cross.q = {w(p + "attn2.to_q.weight", {wd, wd}), nullptr};
    // Keys and values come from picture tokens of the encoder's width d and are projected to wd,
    // so they split into as many heads as the queries.
    cross.k = {w(p + "attn2.to_k.weight", {wd, d}), nullptr};
    cross.v = {w(p + "attn2.to_v.weight", {wd, d}), nullptr};
    cross.o = {w(p + "attn2.to_out.0.weight", {wd, wd}), w(p + "attn2.to_out.0.bias", {wd})};
    Norm n3{w(p + "norm3.weight", {wd}), w(p + "norm3.bias", {wd})};
    Linear proj{w(p + "ff.net.0.proj.weight", {ff2, wd}), w(p + "ff.net.0.proj.bias", {ff2})};
    Linear out{w(p + "ff.net.2.weight", {wd, ff2 / 2}), w(p + "ff.net.2.bias", {wd})};
    if (!w.ok()) return fail(w.error());
    // The halves must be equal: 7 rows would give ff2 / 2 = 3 and leave one over.
    if (ff2 % 2 != 0) return fail("weight " + p + "ff.net.0.proj.weight has an odd number of rows");

    GraphRun g(e.weights->workspace);
    ggml_context* c = g.ctx();
    const int heads = static_cast<int>(wd / k_head_width);
    ggml_tensor* h = g.input(hidden, wd, k_plane_tokens);
    ggml_tensor* ctx = g.input(context, d, k_tokens + 1);
    ggml_tensor* n = layer_norm(c, h, n1, 1e-5f);
    h = ggml_add(c, h, attention(c, n, n, self, heads));
    n = layer_norm(c, h, n2, 1e-5f);
    // Only the queries are normalised here, since final_norm has already normalised the context.
    h = ggml_add(c, h, attention(c, n, ctx, cross, heads));
    n = layer_norm(c, h, n3, 1e-5f);
    ggml_tensor* gate = linear(c, n, proj);  // [2F, 3072]
    h = ggml_add(c, h, linear(c, gated_gelu(c, gate), out));
    if (auto s = g.compute(h); !s) return fail(std::move(s.error()));
    return GraphRun::read(h);
}

// Projects the tokens, adds the original plane tokens `r` back as a residual around the whole
// backbone, and doubles each plane's side with a transposed convolution.
Result<PlaneTables> upsample(const MeshEngine& e, const std::vector<float>& hidden, const std::vector<float>& r) {
    const std::int64_t wd = e.shape.width;
    Fetch w(e);
    Linear out{w("backbone.proj_out.weight", {wd, wd}), w("backbone.proj_out.bias", {wd})};
    ggml_tensor* kernel = w("post_processor.upsample.weight", {wd, k_plane_features, 2, 2});
    ggml_tensor* bias = w("post_processor.upsample.bias", {k_plane_features});
    if (!w.ok()) return fail(w.error());
    GraphRun g(e.weights->workspace);
    ggml_context* c = g.ctx();
    ggml_tensor* h = linear(c, g.input(hidden, wd, k_plane_tokens), out);
    // The tokens are [W, 3072] and `r` is [3072, W], so the tokens are turned before the sum.
    h = ggml_add(c, ggml_cont(c, ggml_transpose(c, h)), g.input(r, k_plane_tokens, wd));  // [3072, W]
    // Splits the 3072 cells into three 32 x 32 planes, then swaps the last two dimensions so the
    // channels stand third, where the convolution looks for them, and the planes fourth.
    h = ggml_cont(c, ggml_permute(c, ggml_reshape_4d(c, h, 32, 32, 3, wd), 0, 1, 3, 2));  // [32, 32, W, 3]
    // A 2 x 2 kernel at stride 2 gives (32 - 1) x 2 + 2 = 64 cells a side, with no overlap between
    // neighbours.
    ggml_tensor* planes = ggml_conv_transpose_2d_p0(c, kernel, h, 2);                      // [64, 64, 40, 3]
    planes = ggml_add(c, planes, ggml_reshape_4d(c, bias, 1, 1, k_plane_features, 1));
    if (auto s = g.compute(planes); !s) return fail(std::move(s.error()));
    const std::vector<float> v = GraphRun::read(planes);
    PlaneTables tables;
    for (std::size_t p = 0; p < 3; ++p) {
        tables[p].resize(std::size_t{k_plane_rows} * k_plane_features);
        const float* block = v.data() + p * k_plane_rows * k_plane_features;
        // ggml holds each feature as a block of 4096 cells, while a plane table keeps a cell's 40
        // features together. Feature 2 of row 65 (x 1, y 1) moves from 2 x 4096 + 65 = 8257 to 65
        // x 40 + 2 = 2602.
        for (std::size_t f = 0; f < k_plane_features; ++f)
            for (std::size_t row = 0; row < k_plane_rows; ++row)
                tables[p][row * k_plane_features + f] = block[f * k_plane_rows + row];
    }
    return tables;
}

}  // namespace

// Chains the stages through host vectors and returns the first error. `r` is kept to the end
// because both the backbone's input and the upsampling need it.
Result<PlaneTables> encode_picture(const MeshEngine& e, std::span<const float> picture,
                                   const ProgressFunction& progress, const std::atomic<bool>& cancel) {
    // patch_tokens relies on this exact size, both for its channel division and for its 512 x 512
    // input.
    if (picture.size() != 3u * 512 * 512) return fail("the picture tensor is not 3 x 512 x 512");
    auto x = patch_tokens(e, picture);
    if (!x) return fail(std::move(x.error()));
    const auto layers = static_cast<int>(e.shape.vit_layers);
    for (int i = 0; i < layers; ++i) {
        if (auto s = check_cancel(cancel); !s) return fail(std::move(s.error()));
        // Encoder layers cover 0 to 0.1 of the progress whatever their number; layer 6 of 12
        // reports 0.05. It is sent before the layer runs, so it counts finished layers.
        progress("encode", static_cast<float>(i) * 0.1f / static_cast<float>(layers));
        x = vit_layer(e, i, *x);
        if (!x) return fail(std::move(x.error()));
    }
    auto context = final_norm(e, *x);
    if (!context) return fail(std::move(context.error()));
    auto r = plane_tokens(e);
    if (!r) return fail(std::move(r.error()));
    auto h = backbone_input(e, *r);
    if (!h) return fail(std::move(h.error()));
    const auto blocks = static_cast<int>(e.shape.blocks);
    for (int i = 0; i < blocks; ++i) {
        if (auto s = check_cancel(cancel); !s) return fail(std::move(s.error()));
        // Blocks cover 0.1 to 0.45: block 8 of 16 reports 0.275. The 0.5 below follows only once
        // the planes are made.
        progress("encode", 0.1f + static_cast<float>(i) * 0.35f * (1.0f / static_cast<float>(blocks)));
        // The old tokens stay alive while the block reads them and are replaced only when it
        // returns, so one set is carried forward.
        h = backbone_block(e, i, *h, *context);
        if (!h) return fail(std::move(h.error()));
    }
    auto planes = upsample(e, *h, *r);
    if (!planes) return fail(std::move(planes.error()));
    progress("encode", 0.5f);
    return planes;
}

}  // namespace quill::local_mesh

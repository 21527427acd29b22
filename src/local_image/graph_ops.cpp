#include "graph_ops.hpp"

#include <atomic>
#include <cmath>

#include "kernel_nodes.hpp"

namespace quill::local_image::ops {
namespace {

using nodes::contiguous;

std::atomic<bool> g_our_kernels{true};

ggml_tensor* bias_of(const NetworkWeights& w, const std::string& name) {
    return w.has(name + ".bias") ? w[name + ".bias"] : nullptr;
}

}  // namespace

void use_direct_kernels(bool on) { g_our_kernels.store(on); }

ggml_tensor* normalize_groups(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift, int groups,
                              float eps, bool silu) {
    if (g_our_kernels.load() && nodes::group_norm_node_fits(x, scale, shift, groups))
        return nodes::group_norm_node(ctx, x, scale, shift, groups, eps, silu);
    const std::int64_t c = x->ne[2];
    ggml_tensor* y = ggml_group_norm(ctx, x, groups, eps);
    y = ggml_add(ctx, ggml_mul(ctx, y, ggml_reshape_4d(ctx, scale, 1, 1, c, 1)), ggml_reshape_4d(ctx, shift, 1, 1, c, 1));
    return silu ? ggml_silu(ctx, y) : y;
}

ggml_tensor* convolve(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride,
                      int padding, bool upsampled, const ConvExtras& extras) {
    const kernels::ConvGeometry g = nodes::conv_geometry(x, kernel, padding, upsampled);
    if (g_our_kernels.load() && stride == 1 && kernel->ne[0] == kernel->ne[1]) {
        // The time embedding joins the bias: one row of them per batch item.
        ggml_tensor* sums = bias;
        if (ggml_tensor* t = extras.channel_shift) sums = bias ? ggml_add(ctx, t, bias) : t;  // [OC, N]
        if (nodes::direct_conv_node_fits(g, x, kernel, sums, extras.addend))
            return nodes::direct_conv_node(ctx, g, x, kernel, sums, extras.addend);
    }
    if (upsampled) x = ggml_upscale(ctx, x, 2, GGML_SCALE_MODE_NEAREST);
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, stride, padding, padding, 1, 1, true, GGML_TYPE_F32);
    // cols: [IC*KH*KW, OW, OH, N]
    const std::int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3], oc = kernel->ne[3];
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, cols->ne[0], oc),
                                  ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh * n));  // [OC, OW*OH*N]
    y = ggml_reshape_4d(ctx, y, oc, ow, oh, n);
    y = ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));  // [OW, OH, OC, N]
    if (bias) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, oc, 1));
    if (ggml_tensor* t = extras.channel_shift) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, t, 1, 1, t->ne[0], t->ne[1]));
    return extras.addend ? ggml_add(ctx, extras.addend, y) : y;
}

ggml_tensor* linear(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w[name + ".weight"], x);
    if (w.has(name + ".bias")) y = ggml_add(ctx, y, w[name + ".bias"]);
    return y;
}

ggml_tensor* layer_norm(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                        float eps) {
    ggml_tensor* y = ggml_norm(ctx, x, eps);
    return ggml_add(ctx, ggml_mul(ctx, y, w[name + ".weight"]), w[name + ".bias"]);
}

ggml_tensor* group_norm(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                        int groups, float eps) {
    return normalize_groups(ctx, x, w[name + ".weight"], w[name + ".bias"], groups, eps, false);
}

ggml_tensor* group_norm_silu(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                             int groups, float eps) {
    return normalize_groups(ctx, x, w[name + ".weight"], w[name + ".bias"], groups, eps, true);
}

ggml_tensor* conv2d(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                    int stride, int padding, const ConvExtras& extras) {
    return convolve(ctx, x, w[name + ".weight"], bias_of(w, name), stride, padding, false, extras);
}

ggml_tensor* upsample_conv2d(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x) {
    return convolve(ctx, x, w[name + ".weight"], bias_of(w, name), 1, 1, true, {});
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads, bool causal) {
    const std::int64_t d = q->ne[0], nq = q->ne[1], nk = k->ne[1], b = q->ne[2];
    const std::int64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // Our kernel where the processor has it: ggml's fused attention walks
    // the same tiles but one query tile of 64 rows at a time through narrow
    // register tiles, transposing each key tile again for every query tile.
    if (!causal && g_our_kernels.load() && nodes::attention_node_fits(q, k, v, heads))
        return nodes::attention_node(ctx, q, k, v, heads, scale);
    if (!causal && g_our_kernels.load()) {
        // ggml's fused attention walks the keys in tiles with a running
        // soft-max, in 32-bit floats, so the nq x nk scores of a head (64 MB
        // at 4,096 places) are never stored; it reads the heads through
        // strided views and writes [dh, h, nq, b].
        auto heads_view = [&](ggml_tensor* t, std::int64_t n) {
            return ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, t), dh, heads, n, b), 0, 2, 1, 3);
        };
        ggml_tensor* out = ggml_flash_attn_ext(ctx, heads_view(q, nq), heads_view(k, nk), heads_view(v, nk), nullptr,
                                               scale, 0.0f, 0.0f);
        return ggml_reshape_3d(ctx, out, d, nq, b);
    }
    // Contiguous heads let ggml multiply whole matrices instead of short rows.
    q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, q), dh, heads, nq, b), 0, 2, 1, 3));
    k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, k), dh, heads, nk, b), 0, 2, 1, 3));
    v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, v), dh, heads, nk, b), 1, 2, 0, 3));
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [nk, nq, h, b]
    if (causal) kq = ggml_diag_mask_inf(ctx, kq, 0);
    kq = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    ggml_tensor* out = ggml_mul_mat(ctx, v, kq);  // [dh, nq, h, b]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [dh, h, nq, b]
    return ggml_reshape_3d(ctx, out, d, nq, b);
}

ggml_tensor* gelu(ggml_context* ctx, ggml_tensor* x) { return ggml_gelu_erf(ctx, x); }

ggml_tensor* quick_gelu(ggml_context* ctx, ggml_tensor* x) {
    return ggml_mul(ctx, x, ggml_sigmoid(ctx, ggml_scale(ctx, x, 1.702f)));
}

ggml_tensor* to_tokens(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* flat = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3]);  // [WH, C, B]
    return ggml_cont(ctx, ggml_permute(ctx, flat, 1, 0, 2, 3));                          // [C, WH, B]
}

ggml_tensor* to_picture(ggml_context* ctx, ggml_tensor* tokens, std::int64_t width, std::int64_t height) {
    ggml_tensor* flat = ggml_cont(ctx, ggml_permute(ctx, tokens, 1, 0, 2, 3));  // [WH, C, B]
    return ggml_reshape_4d(ctx, flat, width, height, flat->ne[1], flat->ne[2]);
}

}  // namespace quill::local_image::ops

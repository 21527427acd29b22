#include "graph_ops.hpp"

#include <cmath>

namespace quill::local_image::ops {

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
    ggml_tensor* y = ggml_group_norm(ctx, x, groups, eps);
    const std::int64_t c = x->ne[2];
    ggml_tensor* scale = ggml_reshape_4d(ctx, w[name + ".weight"], 1, 1, c, 1);
    ggml_tensor* shift = ggml_reshape_4d(ctx, w[name + ".bias"], 1, 1, c, 1);
    return ggml_add(ctx, ggml_mul(ctx, y, scale), shift);
}

ggml_tensor* conv2d(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                    int stride, int padding) {
    ggml_tensor* kernel = w[name + ".weight"];  // [KW, KH, IC, OC]
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, stride, padding, padding, 1, 1, true, GGML_TYPE_F32);
    // cols: [IC*KH*KW, OW, OH, N]
    const std::int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3], oc = kernel->ne[3];
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, cols->ne[0], oc),
                                  ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh * n));  // [OC, OW*OH*N]
    y = ggml_reshape_4d(ctx, y, oc, ow, oh, n);
    y = ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));  // [OW, OH, OC, N]
    if (w.has(name + ".bias")) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, w[name + ".bias"], 1, 1, oc, 1));
    return y;
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads, bool causal) {
    const std::int64_t d = q->ne[0], nq = q->ne[1], nk = k->ne[1], b = q->ne[2];
    const std::int64_t dh = d / heads;
    // Contiguous heads let ggml multiply whole matrices instead of short rows.
    q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, q), dh, heads, nq, b), 0, 2, 1, 3));
    k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, k), dh, heads, nk, b), 0, 2, 1, 3));
    v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, v), dh, heads, nk, b), 1, 2, 0, 3));
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [nk, nq, h, b]
    if (causal) kq = ggml_diag_mask_inf(ctx, kq, 0);
    kq = ggml_soft_max_ext(ctx, kq, nullptr, 1.0f / std::sqrt(static_cast<float>(dh)), 0.0f);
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

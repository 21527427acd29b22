#include "graph_ops.hpp"

#include <atomic>
#include <cmath>
#include <cstring>

#include "direct_conv.hpp"
#include "group_norm_kernel.hpp"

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

namespace {

std::atomic<bool> g_direct_kernels{true};

// ggml_cont copies even a contiguous tensor.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

kernels::ConvGeometry geometry(const ggml_tensor* kernel, const ggml_tensor* x, int padding) {
    kernels::ConvGeometry g;
    g.width = x->ne[0];
    g.height = x->ne[1];
    g.in_channels = x->ne[2];
    g.batch = x->ne[3];
    g.out_channels = kernel->ne[3];
    g.kernel = static_cast<int>(kernel->ne[0]);
    g.padding = padding;
    return g;
}

// The padding of a stride-1 convolution from its sizes: ow = w + 2p - k + 1.
int padding_of(const ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* kernel) {
    return static_cast<int>((dst->ne[0] - x->ne[0] + kernel->ne[0] - 1) / 2);
}

// src[0]: the kernel as stored; dst: its packed 32-bit form.
void pack_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* kernel = dst->src[0];
    kernels::ConvGeometry g;
    g.in_channels = kernel->ne[2];
    g.out_channels = kernel->ne[3];
    g.kernel = static_cast<int>(kernel->ne[0]);
    kernels::pack_kernel(g, kernel->data, kernel->type == GGML_TYPE_F16, static_cast<float*>(dst->data), ith, nth);
}

// src[0]: the picture; src[1]: the packed kernel; src[2]: the kernel as
// stored (for its shape; not read); src[3]: the bias, when there is one.
void conv_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* kernel = dst->src[2];
    const ggml_tensor* bias = dst->src[3];
    kernels::direct_conv(geometry(kernel, x, padding_of(dst, x, kernel)), static_cast<const float*>(x->data),
                         static_cast<const float*>(dst->src[1]->data),
                         bias ? static_cast<const float*>(bias->data) : nullptr, static_cast<float*>(dst->data), ith,
                         nth);
}

// The direct kernel works in strips of 64 places of a row: on narrower
// pictures most of each strip would be masked off, and im2col's matrix
// product is faster there.
bool direct_conv_fits(const ggml_tensor* kernel, const ggml_tensor* x, int stride) {
    return g_direct_kernels.load() && kernels::direct_conv_available() && stride == 1 && x->type == GGML_TYPE_F32 &&
           x->ne[0] >= kernels::k_direct_conv_strip &&
           kernel->ne[0] == kernel->ne[1] && (kernel->ne[0] == 1 || kernel->ne[0] == 3) &&
           (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) && ggml_is_contiguous(kernel);
}

ggml_tensor* direct_conv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int padding) {
    const kernels::ConvGeometry g = geometry(kernel, x, padding);
    ggml_tensor* packed = ggml_custom_4d(ctx, GGML_TYPE_F32, static_cast<std::int64_t>(kernels::packed_kernel_floats(g)),
                                         1, 1, 1, &kernel, 1, pack_op, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* args[] = {contiguous(ctx, x), packed, kernel, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, g.out_width(), g.out_height(), g.out_channels, g.batch, args,
                          bias ? 4 : 3, conv_op, GGML_N_TASKS_MAX, nullptr);
}

// The parameters of our own operations, kept in the node's op_params after
// ggml's custom-operation record (a function, a task count, a pointer).
constexpr std::size_t k_own_params = 32;
struct CustomRecord {  // ggml's layout of that record
    ggml_custom_op_t fun;
    int n_tasks;
    void* userdata;
};
static_assert(sizeof(CustomRecord) <= k_own_params);

template <typename T>
void set_own_params(ggml_tensor* t, const T& p) {
    static_assert(k_own_params + sizeof(T) <= GGML_MAX_OP_PARAMS);
    std::memcpy(reinterpret_cast<char*>(t->op_params) + k_own_params, &p, sizeof p);
}

template <typename T>
T own_params(const ggml_tensor* t) {
    T p;
    std::memcpy(&p, reinterpret_cast<const char*>(t->op_params) + k_own_params, sizeof p);
    return p;
}

struct NormParams {
    std::int32_t groups;
    float eps;
    std::int32_t silu;
};

// src[0]: the picture; src[1], src[2]: the per-channel scale and shift.
void group_norm_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const auto p = own_params<NormParams>(dst);
    kernels::GroupNormGeometry g;
    g.places = x->ne[0] * x->ne[1];
    g.channels = x->ne[2];
    g.batch = x->ne[3];
    g.groups = p.groups;
    g.eps = p.eps;
    g.silu = p.silu != 0;
    kernels::group_norm(g, static_cast<const float*>(x->data), static_cast<const float*>(dst->src[1]->data),
                        static_cast<const float*>(dst->src[2]->data), static_cast<float*>(dst->data), ith, nth);
}

ggml_tensor* norm(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x, int groups,
                  float eps, bool silu) {
    ggml_tensor* scale = w[name + ".weight"];
    ggml_tensor* shift = w[name + ".bias"];
    const std::int64_t c = x->ne[2];
    if (g_direct_kernels.load() && kernels::group_norm_available() && x->type == GGML_TYPE_F32 && c % groups == 0 &&
        scale->type == GGML_TYPE_F32 && shift->type == GGML_TYPE_F32) {
        ggml_tensor* args[] = {contiguous(ctx, x), scale, shift};
        ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3,
                                        group_norm_op, GGML_N_TASKS_MAX, nullptr);
        set_own_params(y, NormParams{groups, eps, silu ? 1 : 0});
        return y;
    }
    ggml_tensor* y = ggml_group_norm(ctx, x, groups, eps);
    y = ggml_add(ctx, ggml_mul(ctx, y, ggml_reshape_4d(ctx, scale, 1, 1, c, 1)), ggml_reshape_4d(ctx, shift, 1, 1, c, 1));
    return silu ? ggml_silu(ctx, y) : y;
}

}  // namespace

void use_direct_kernels(bool on) { g_direct_kernels.store(on); }

ggml_tensor* group_norm(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                        int groups, float eps) {
    return norm(ctx, w, name, x, groups, eps, false);
}

ggml_tensor* group_norm_silu(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                             int groups, float eps) {
    return norm(ctx, w, name, x, groups, eps, true);
}

ggml_tensor* conv2d(ggml_context* ctx, const NetworkWeights& w, const std::string& name, ggml_tensor* x,
                    int stride, int padding) {
    ggml_tensor* kernel = w[name + ".weight"];  // [KW, KH, IC, OC]
    ggml_tensor* bias = w.has(name + ".bias") ? w[name + ".bias"] : nullptr;
    if (direct_conv_fits(kernel, x, stride)) return direct_conv2d(ctx, kernel, bias, x, padding);
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, stride, padding, padding, 1, 1, true, GGML_TYPE_F32);
    // cols: [IC*KH*KW, OW, OH, N]
    const std::int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3], oc = kernel->ne[3];
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, cols->ne[0], oc),
                                  ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh * n));  // [OC, OW*OH*N]
    y = ggml_reshape_4d(ctx, y, oc, ow, oh, n);
    y = ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));  // [OW, OH, OC, N]
    if (bias) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, oc, 1));
    return y;
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads, bool causal) {
    const std::int64_t d = q->ne[0], nq = q->ne[1], nk = k->ne[1], b = q->ne[2];
    const std::int64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    if (!causal && g_direct_kernels.load()) {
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

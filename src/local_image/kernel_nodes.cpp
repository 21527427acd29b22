#include "kernel_nodes.hpp"

#include <cstdint>
#include <cstring>

#include "attention_kernel.hpp"
#include "group_norm_kernel.hpp"

namespace quill::local_image::nodes {
namespace {

// The parameters of our nodes, kept in the node's op_params after ggml's
// custom-operation record (a function, a task count, a pointer).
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

const float* floats_of(const ggml_tensor* t) { return t ? static_cast<const float*>(t->data) : nullptr; }
bool f32_or_none(const ggml_tensor* t) { return !t || t->type == GGML_TYPE_F32; }

struct ConvParams {
    std::int32_t padding;
    std::int32_t upsampled;
};

// src[0]: the kernel as stored; dst: its packed 32-bit form (which
// depends on the channels, the kernel's size and the enlargement only).
void pack_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* kernel = dst->src[0];
    kernels::ConvGeometry g;
    g.in_channels = kernel->ne[2];
    g.out_channels = kernel->ne[3];
    g.kernel = static_cast<int>(kernel->ne[0]);
    g.upsampled = own_params<ConvParams>(dst).upsampled != 0;
    kernels::pack_kernel(g, kernel->data, kernel->type == GGML_TYPE_F16, static_cast<float*>(dst->data), ith, nth);
}

// src[0]: the picture; src[1]: the packed kernel; src[2]: the kernel as
// stored (for its shape; not read); src[3]: the bias, [OC] or one row per
// batch item, and src[4]: the addend, each when there is one.
void conv_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* bias = dst->src[3];
    kernels::ConvOperands io;
    io.in = floats_of(dst->src[0]);
    io.packed = floats_of(dst->src[1]);
    io.bias = floats_of(bias);
    io.bias_stride = bias && bias->ne[1] > 1 ? bias->ne[0] : 0;
    io.addend = floats_of(dst->src[4]);
    io.out = static_cast<float*>(dst->data);
    const auto p = own_params<ConvParams>(dst);
    kernels::ConvGeometry g = conv_geometry(dst->src[0], dst->src[2], p.padding, p.upsampled != 0);
    // A picture read with zero rows has the output's height of its own.
    if (kernels::direct_conv_reads_zero_rows(g)) g.height = dst->ne[1];
    kernels::direct_conv(g, io, ith, nth);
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
    kernels::group_norm(g, floats_of(x), floats_of(dst->src[1]), floats_of(dst->src[2]),
                        static_cast<float*>(dst->data), ith, nth);
}

struct AttentionParams {
    std::int32_t heads;
    float scale;
};

// src[0]: q [D, NQ, B]; src[1]: the keys transposed, [NK, D / heads, heads,
// B]; src[2]: v [D, NK, B].
void attention_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* q = dst->src[0];
    const auto p = own_params<AttentionParams>(dst);
    kernels::AttentionGeometry g;
    g.heads = p.heads;
    g.head_size = q->ne[0] / p.heads;
    g.queries = q->ne[1];
    g.keys = dst->src[2]->ne[1];
    g.batch = q->ne[2];
    g.scale = p.scale;
    kernels::AttentionOperands io;
    io.q = floats_of(q);
    io.k_t = floats_of(dst->src[1]);
    io.v = floats_of(dst->src[2]);
    io.out = static_cast<float*>(dst->data);
    kernels::attention(g, io, ith, nth);
}

}  // namespace

kernels::ConvGeometry conv_geometry(const ggml_tensor* x, const ggml_tensor* kernel, int padding, bool upsampled) {
    kernels::ConvGeometry g;
    g.width = x->ne[0];
    g.height = x->ne[1];
    g.in_channels = x->ne[2];
    g.batch = x->ne[3];
    g.out_channels = kernel->ne[3];
    g.kernel = static_cast<int>(kernel->ne[0]);
    g.padding = padding;
    g.upsampled = upsampled;
    return g;
}

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

bool direct_conv_node_fits(const kernels::ConvGeometry& g, const ggml_tensor* x, const ggml_tensor* kernel,
                           const ggml_tensor* bias, const ggml_tensor* addend) {
    // On the small planes a 16-bit kernel stays with ggml's matrix product,
    // which reads it as it is stored, with the picture rounded to 16 bits:
    // it was as fast there as ours, which widens the kernel every run.
    const bool planes = kernels::direct_conv_reads_planes(g) && kernel->type == GGML_TYPE_F32;
    return kernels::direct_conv_available() && kernels::direct_conv_supports(g) &&
           (g.out_width() >= kernels::k_direct_conv_strip || planes) && x->type == GGML_TYPE_F32 &&
           (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) && ggml_is_contiguous(kernel) &&
           f32_or_none(bias) && f32_or_none(addend);
}

ggml_tensor* direct_conv_node(ggml_context* ctx, const kernels::ConvGeometry& g, ggml_tensor* x, ggml_tensor* kernel,
                              ggml_tensor* bias, ggml_tensor* addend) {
    const ConvParams params{g.padding, g.upsampled ? 1 : 0};
    x = contiguous(ctx, x);
    if (kernels::direct_conv_reads_zero_rows(g))
        x = ggml_pad_ext(ctx, x, 0, 0, kernels::k_zero_rows_above, kernels::k_zero_rows_below, 0, 0, 0, 0);
    ggml_tensor* packed = ggml_custom_4d(ctx, GGML_TYPE_F32, static_cast<std::int64_t>(kernels::packed_kernel_floats(g)),
                                         1, 1, 1, &kernel, 1, pack_op, GGML_N_TASKS_MAX, nullptr);
    set_own_params(packed, params);
    ggml_tensor* args[] = {x, packed, kernel, bias ? contiguous(ctx, bias) : nullptr,
                           addend ? contiguous(ctx, addend) : nullptr};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, g.out_width(), g.out_height(), g.out_channels, g.batch, args,
                                    5, conv_op, GGML_N_TASKS_MAX, nullptr);
    set_own_params(y, params);
    return y;
}

bool group_norm_node_fits(const ggml_tensor* x, const ggml_tensor* scale, const ggml_tensor* shift, int groups) {
    return kernels::group_norm_available() && x->type == GGML_TYPE_F32 && groups > 0 && x->ne[2] % groups == 0 &&
           scale->type == GGML_TYPE_F32 && shift->type == GGML_TYPE_F32;
}

ggml_tensor* group_norm_node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift, int groups,
                             float eps, bool silu) {
    ggml_tensor* args[] = {contiguous(ctx, x), scale, shift};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, group_norm_op,
                                    GGML_N_TASKS_MAX, nullptr);
    set_own_params(y, NormParams{groups, eps, silu ? 1 : 0});
    return y;
}

bool attention_node_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, int heads) {
    const auto f32_3d = [](const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->ne[3] == 1; };
    return kernels::attention_available() && f32_3d(q) && f32_3d(k) && f32_3d(v) && heads > 0 &&
           q->ne[0] % heads == 0 && k->ne[0] == q->ne[0] && v->ne[0] == q->ne[0] && k->ne[1] >= 1 &&
           v->ne[1] == k->ne[1] && k->ne[2] == q->ne[2] && v->ne[2] == q->ne[2];
}

ggml_tensor* attention_node(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads,
                            float scale) {
    const std::int64_t dh = q->ne[0] / heads, nk = k->ne[1], b = k->ne[2];
    ggml_tensor* k_t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, k), dh, heads, nk, b),
                                                   1, 2, 0, 3));  // [NK, dh, heads, B]
    ggml_tensor* args[] = {contiguous(ctx, q), k_t, contiguous(ctx, v)};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[1], q->ne[2], 1, args, 3, attention_op,
                                    GGML_N_TASKS_MAX, nullptr);
    set_own_params(y, AttentionParams{heads, scale});
    return y;
}

}  // namespace quill::local_image::nodes

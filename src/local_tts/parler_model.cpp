/*
 * Runs a Parler-TTS model on the CPU with ggml, from token ids to audio samples. build creates the
 * weight tensors, allocates them in one buffer and fills them from the safetensors file. generate
 * encodes the description, stores its cross-attention keys and values, then samples one column of
 * audio codes a step over a growing cache; decode_codes turns the codes into samples, window by
 * window. Each run builds a new graph but shares the model's backend and compute buffer, so
 * results are copied out before the next run, and one model serves one call at a time.
 */
#include "local_tts/parler_model.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "codec_ops.hpp"
#include "codec_weights.hpp"
#include "conv_gemm.hpp"
#include "core/huge_pages.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "local_tts/delay_pattern.hpp"

namespace quill::local_tts {
namespace {

// Bounds the nodes of a graph and also the tensor headers meta_context makes room for. ggml aborts
// when either runs out, so added layers or operations must stay below it.
constexpr int k_graph_nodes = 16384;
constexpr float k_decoder_norm_eps = 1e-5f;

// The deleters in this group let the early error returns free whatever has been made so far.
struct ContextFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextFree>;
struct BufferFree {
    void operator()(ggml_backend_buffer_t b) const { ggml_backend_buffer_free(b); }
};
using BufferPtr = std::unique_ptr<ggml_backend_buffer, BufferFree>;
struct BackendFree {
    void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};
using BackendPtr = std::unique_ptr<ggml_backend, BackendFree>;
// The weights, the decoder's cache and the compute buffer are large and
// first written right after they are allocated.
void prefer_huge_pages(ggml_backend_buffer_t b) {
    if (b) advise_huge_pages(ggml_backend_buffer_get_base(b), ggml_backend_buffer_get_size(b));
}
struct AllocatorFree {
    void operator()(ggml_gallocr_t a) const { ggml_gallocr_free(a); }
};
using AllocatorPtr = std::unique_ptr<ggml_gallocr, AllocatorFree>;

// Holds only tensor headers and the graph itself. With no_alloc the tensors have no memory until
// Impl::allocate places them, so input values can be set only after that call.
ContextPtr meta_context(std::size_t tensors) {
    ggml_init_params params{};
    params.mem_size = ggml_tensor_overhead() * tensors + ggml_graph_overhead_custom(k_graph_nodes, false);
    params.no_alloc = true;
    return ContextPtr(ggml_init(params));
}

// Shapes in this file are in ggml's order, innermost first: a matrix from `in` to `out` is [in,
// out], the reverse of the shape in the weights file.
struct Linear {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;  // may be null
};
struct Norm {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
};
// The four projections are plain matrices; none has a bias, in the encoder or in the decoder.
struct Attention {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
};

struct T5Layer {
    Attention attn;
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor *wi0 = nullptr, *wi1 = nullptr, *wo = nullptr;  // wi1 null when not gated
    ggml_tensor* ff_norm = nullptr;
};
struct DecoderLayer {
    Attention self_attn, cross_attn;
    Norm self_norm, cross_norm, ff_norm;
    ggml_tensor *fc1 = nullptr, *fc2 = nullptr;
};
// A convolution of the codec: its weights packed for codec::conv (plain
// [out][taps][in] for the last one, which has one output), its bias for
// each of the `rows` outputs.
struct Conv {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;  // [rows]
    std::int64_t rows = 0;
    int taps = 1;
};
using codec::Snake;
// Applied as s1, c1 (7 taps, dilated), s2, c2 (1 tap), with the unit's input added to the result.
struct ResidualUnit {
    Snake s1, s2;
    Conv c1, c2;
    int dilation = 1;
};
// One upsampling stage: halves the channels, multiplies the length by `stride`, then runs its
// three units at the new rate.
struct DacBlock {
    Snake snake;
    Conv up;
    int stride = 1;
    ResidualUnit units[3];
};

// What one weight tensor of the file becomes.
struct Wanted {
    std::string name;
    ggml_tensor* tensor;
};

// A name that matches none of the tests falls through to gelu_new; the configuration parser lets
// only the four known names in.
ggml_tensor* activation(ggml_context* ctx, ggml_tensor* x, const std::string& name) {
    if (name == "relu") return ggml_relu(ctx, x);
    if (name == "silu") return ggml_silu(ctx, x);
    if (name == "gelu") return ggml_gelu_erf(ctx, x);
    // gelu_new: the tanh form, written out so no lookup table rounds it.
    ggml_tensor* cube = ggml_mul(ctx, ggml_sqr(ctx, x), x);
    // The formula is 0.5 x (1 + tanh(0.79788 (x + 0.044715 x^3))). For x = 1 the inner value is
    // 0.8336, its tanh 0.6824 and the result 0.8412.
    ggml_tensor* inner = ggml_scale(ctx, ggml_add(ctx, x, ggml_scale(ctx, cube, 0.044715f)), 0.7978845608028654f);
    ggml_tensor* t = ggml_tanh(ctx, inner);
    return ggml_mul(ctx, ggml_scale(ctx, x, 0.5f), ggml_scale_bias(ctx, t, 1.0f, 1.0f));
}

ggml_tensor* linear(ggml_context* ctx, const Linear& l, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, l.w, x);
    return l.b ? ggml_add(ctx, y, l.b) : y;
}

ggml_tensor* layer_norm(ggml_context* ctx, const Norm& n, ggml_tensor* x) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, k_decoder_norm_eps), n.w), n.b);
}

// Attention of q [hd, n_q, H] over keys [hd, n_k, Hkv] and values
// [n_k, hd, Hkv]; gives [hd * H, n_q].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v_t, ggml_tensor* bias_or_mask,
                    bool additive_bias, float scale) {
    // The keys go first so that the key index ends up innermost: the softmax below then normalizes
    // over the keys of each query.
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [n_k, n_q, H]
    // The T5 encoder adds its position bias to unscaled scores, so `scale` is ignored on this
    // path. The decoder's path multiplies the scores by `scale` and then adds the mask, which is
    // null when nothing has to be hidden.
    if (additive_bias) {
        kq = ggml_soft_max(ctx, ggml_add(ctx, kq, bias_or_mask));
    } else {
        kq = ggml_soft_max_ext(ctx, kq, bias_or_mask, scale, 0.0f);
    }
    // With fewer value heads than query heads ggml reuses each one for a run of consecutive query
    // heads: with 16 over 4, heads 0 to 3 read value head 0. The key product above does the same.
    ggml_tensor* kqv = ggml_mul_mat(ctx, v_t, kq);                        // [hd, n_q, H]
    // Puts the heads of one query side by side again. The copy is needed because a permuted tensor
    // is not contiguous and cannot be reshaped.
    ggml_tensor* merged = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));  // [hd, H, n_q]
    return ggml_reshape_2d(ctx, merged, merged->ne[0] * merged->ne[1], merged->ne[2]);
}

// [rows * heads, n] -> [hd, n, heads], contiguous.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int hd, int heads) {
    // With hd 64, 16 heads and 5 positions, [1024, 5] becomes [64, 16, 5] and then [64, 5, 16].
    ggml_tensor* r = ggml_reshape_3d(ctx, x, hd, heads, x->ne[1]);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}
// [hd * heads, n] -> [n, hd, heads], contiguous (values for attend).
ggml_tensor* values_t(ggml_context* ctx, ggml_tensor* x, int hd, int heads) {
    ggml_tensor* r = ggml_reshape_3d(ctx, x, hd, heads, x->ne[1]);
    return ggml_cont(ctx, ggml_permute(ctx, r, 1, 2, 0, 3));
}

// The codec's convolutions on x [C, L] (channels innermost).
//
// A convolution that keeps the length, bias added (and `residual`).
ggml_tensor* same_conv(ggml_context* ctx, const Conv& c, ggml_tensor* x, int dilation, ggml_tensor* residual = nullptr) {
    // The padding on each side is half the kernel's reach, so the length stays the same for an odd
    // number of taps: 7 taps at dilation 9 pad 27 on each side.
    return codec::conv(ctx, x, c.w, c.rows, c.taps, dilation, c.taps / 2 * dilation, c.b, residual);
}

// The transposed convolution of stride s and 2s taps (padding ceil(s/2),
// output padding s % 2): [out, s * L]. Output step q s + r takes tap r of
// input step q and tap r + s of step q - 1, so a convolution of two taps
// over x with s * out outputs (codec_weights.hpp) gives s output steps a
// column; the first ceil(s/2) steps are cut.
ggml_tensor* conv_transpose(ggml_context* ctx, const Conv& c, ggml_tensor* x, int stride) {
    // With stride 8 and 10 input steps this gives 11 columns, or 88 output steps. The view skips
    // the first 4 and covers 80, so the last 4 are left out too. It copies nothing: the s * out
    // values of a column are already s consecutive steps of `out` channels.
    ggml_tensor* full = codec::conv(ctx, x, c.w, c.rows, 2, 1, 1, c.b);  // [s * out, L + 1]
    const std::int64_t out = c.rows / stride;
    const std::size_t cut = static_cast<std::size_t>((stride + 1) / 2 * out) * sizeof(float);
    return ggml_view_2d(ctx, full, out, stride * x->ne[1], out * sizeof(float), cut);
}

// T5's bidirectional bucket of the distance from a query to a key.
int t5_bucket(int relative, int num_buckets, int max_distance) {
    // With 32 buckets and a maximum distance of 128, each direction has 16 buckets and distances 0
    // to 7 have one each; longer ones share buckets on a logarithmic scale. Distance 20 gives
    // log(20/8) / log(128/8) * 8 = 2.64, so bucket 8 + 2 = 10 for an earlier key and 26 for a
    // later one.
    int bucket = 0;
    num_buckets /= 2;
    if (relative > 0) bucket += num_buckets;
    const int n = std::abs(relative);
    const int max_exact = num_buckets / 2;
    if (n < max_exact) return bucket + n;
    // In 32-bit floats, as the published model computes it.
    const float scaled = std::log(static_cast<float>(n) / static_cast<float>(max_exact)) /
                         static_cast<float>(std::log(static_cast<double>(max_distance) / max_exact)) *
                         static_cast<float>(num_buckets - max_exact);
    // Distances from the maximum on share the last bucket of their direction: 128 computes to 8 +
    // 8 = 16 and is held at 15.
    const int large = std::min(max_exact + static_cast<int>(scaled), num_buckets - 1);
    return bucket + large;
}

// All cosines come first, then all sines, not interleaved; the trained weights depend on this
// layout. The frequencies fall from 1 to 1/10000. Position 0 gives ones in the first half and
// zeros in the second.
std::vector<float> sinusoid(int position, int dim) {
    const int half = dim / 2;
    std::vector<float> out(static_cast<std::size_t>(dim));
    const double step = std::log(10000.0) / (half - 1);
    for (int i = 0; i < half; ++i) {
        const float freq = static_cast<float>(std::exp(static_cast<float>(i) * -static_cast<float>(step)));
        const float angle = static_cast<float>(position) * freq;
        out[static_cast<std::size_t>(i)] = std::cos(angle);
        out[static_cast<std::size_t>(half + i)] = std::sin(angle);
    }
    return out;
}

// Reads a weight without a backend copy, which works because the weights are allocated in the
// CPU's own memory.
const float* host_data(const ggml_tensor* t) { return static_cast<const float*>(t->data); }

}  // namespace

// The raw tensor pointers below are borrowed: their headers live in `ctx` and their data in
// `buffer`. Members are destroyed in reverse order, so the allocator and the backend go before the
// memory they work with.
struct ParlerModel::Impl {
    ParlerConfig config;
    ContextPtr ctx;
    BufferPtr buffer;
    BackendPtr backend;
    AllocatorPtr allocator;

    // T5
    ggml_tensor* t5_embed = nullptr;
    ggml_tensor* t5_rel_bias = nullptr;  // [heads, buckets]
    std::vector<T5Layer> t5_layers;
    ggml_tensor* t5_final_norm = nullptr;
    // decoder
    Linear enc_to_dec;  // w null when the widths agree
    ggml_tensor* embed_prompts = nullptr;
    std::vector<ggml_tensor*> code_embeds;
    std::vector<DecoderLayer> layers;
    Norm final_norm;
    std::vector<ggml_tensor*> heads;
    // codec
    std::vector<ggml_tensor*> codebooks;  // [dim, size]
    std::vector<Conv> out_projs;
    Conv dac_in;
    std::vector<DacBlock> blocks;
    Snake dac_snake;
    Conv dac_out;

    // Places the graph's tensors in the compute buffer, which grows (a new
    // buffer, in huge pages) when the graph needs more than it holds.
    Status allocate(ggml_cgraph* graph) {
        // Reuses the memory of the previous graph, so anything still wanted from that graph must
        // have been read out already.
        if (!ggml_gallocr_alloc_graph(allocator.get(), graph)) return fail("cannot allocate the compute graph");
        const std::size_t size = ggml_gallocr_get_buffer_size(allocator.get(), 0);
        // An unchanged size is taken to mean the same buffer, whose pages were advised before.
        if (size == advised_size) return {};
        // A node that is not a view lives in the allocator's buffer.
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
            if (ggml_tensor* node = ggml_graph_node(graph, i); !node->view_src) {
                prefer_huge_pages(node->buffer);
                advised_size = size;
                break;
            }
        return {};
    }
    std::size_t advised_size = 0;  // of the compute buffer last advised
};

namespace {

// Makes the model's tensors in the weights context and records the file's
// name for each; folded tensors are recorded separately.
struct Builder {
    // Used in two phases: the methods below only create headers and note names, and once build has
    // allocated the whole context, fill walks the notes and writes the data. A tensor made after
    // the allocation would have no memory.
    ggml_context* ctx;
    std::vector<Wanted> plain;
    // A weight-normed convolution and its bias: `in`, `out` and `taps` as
    // the file's shapes name them; `stride` set for a transposed one, whose
    // bias is repeated for each of its output phases.
    struct Folded {
        std::string prefix;
        Conv conv;
        std::int64_t in, out, taps;
        int stride;
        bool packed;
    };
    std::vector<Folded> folded;
    struct SnakePair {
        std::string name;
        Snake snake;
    };
    std::vector<SnakePair> snakes;

    // `ne` is innermost first; fill reverses it to compare with the file. Weights that go in as
    // stored come through here, while convolutions and snakes need computing first and have their
    // own lists.
    ggml_tensor* take(const std::string& name, std::initializer_list<std::int64_t> ne) {
        ggml_tensor* t = nullptr;
        const std::vector<std::int64_t> d(ne);
        switch (d.size()) {
            case 1: t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d[0]); break;
            case 2: t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d[0], d[1]); break;
            default: t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d[0], d[1], d[2]); break;
        }
        plain.push_back({name, t});
        return t;
    }
    Linear linear(const std::string& name, std::int64_t in, std::int64_t out, bool bias) {
        Linear l;
        l.w = take(name + ".weight", {in, out});
        if (bias) l.b = take(name + ".bias", {out});
        return l;
    }
    Norm norm(const std::string& name, std::int64_t n) { return {take(name + ".weight", {n}), take(name + ".bias", {n})}; }
    Conv conv(const std::string& name, std::int64_t in, std::int64_t out, int taps, bool packed = true) {
        // The weights that make one output value. The packed layout may take more room than depth
        // * out, so its size is asked for instead of computed.
        const auto depth = static_cast<std::size_t>(taps * in);
        const auto size = packed ? codec::packed_size(static_cast<std::size_t>(out), depth) : depth * out;
        Conv c{ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<std::int64_t>(size)),
               ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out), out, taps};
        folded.push_back({name, c, in, out, taps, 0, packed});
        return c;
    }
    // Stride s, 2 s taps.
    Conv conv_transpose(const std::string& name, std::int64_t in, std::int64_t out, int stride) {
        // Each of the `stride` output phases becomes a row set of its own that reads two input
        // steps. From 1536 to 768 channels at stride 8 that is 6144 rows of 3072 weights, as many
        // as the file's 1536 x 768 x 16.
        const std::int64_t rows = stride * out;
        const auto size = codec::packed_size(static_cast<std::size_t>(rows), static_cast<std::size_t>(2 * in));
        Conv c{ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<std::int64_t>(size)),
               ggml_new_tensor_1d(ctx, GGML_TYPE_F32, rows), rows, 2};
        folded.push_back({name, c, in, out, 2 * stride, stride, true});
        return c;
    }
    Snake snake(const std::string& name, std::int64_t c) {
        // Only alpha is in the file; fill computes the second tensor from it.
        Snake s{ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c)};
        snakes.push_back({name + ".alpha", s});
        return s;
    }
};

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// For weights that are transformed before they are stored, so they pass through a vector of
// floats. The shape must match exactly, size-1 dimensions included.
Result<std::vector<float>> read_f32(const ml::SafetensorsFile& file, const std::string& name,
                                    const std::vector<std::uint64_t>& shape) {
    const ml::TensorInfo* info = file.find(name);
    if (!info) return fail("missing tensor " + name);
    if (info->shape != shape)
        return fail("tensor " + name + " has shape " + shape_text(info->shape) + ", expected " + shape_text(shape));
    auto values = ml::tensor_to_f32(file, *info);
    if (!values) return fail(name + ": " + values.error());
    return values;
}

// The stored shape (outermost first) of a ggml tensor of `dims` dimensions.
std::vector<std::uint64_t> stored_shape(const ggml_tensor* t, int dims) {
    // A ggml tensor [1024, 1089] gives [1089, 1024]. Asking for more dimensions than the tensor
    // uses puts ones in front.
    std::vector<std::uint64_t> s;
    for (int i = dims - 1; i >= 0; --i) s.push_back(static_cast<std::uint64_t>(t->ne[i]));
    return s;
}

Status fill(const ml::SafetensorsFile& file, const Builder& b) {
    for (const Wanted& w : b.plain) {
        const ml::TensorInfo* info = file.find(w.name);
        if (!info) return fail("missing tensor " + w.name);
        std::uint64_t elements = 1;
        for (auto d : info->shape) elements *= d;
        if (elements != static_cast<std::uint64_t>(ggml_nelements(w.tensor)))
            return fail("tensor " + w.name + " has shape " + shape_text(info->shape) + ", expected " +
                        shape_text(stored_shape(w.tensor, ggml_n_dims(w.tensor))));
        // An equal element count is not enough, since a transposed matrix has it too. The
        // comparison uses the file's number of dimensions because ggml does not count outer
        // dimensions of size 1.
        if (stored_shape(w.tensor, static_cast<int>(info->shape.size())) != info->shape)
            return fail("tensor " + w.name + " has shape " + shape_text(info->shape) + ", expected " +
                        shape_text(stored_shape(w.tensor, static_cast<int>(info->shape.size()))));
        // Read from the file into the tensor's own memory (F32 bytes as they
        // are, other types widened there), with pread: a file cut short
        // since it was opened fails the load instead of faulting.
        if (auto r = ml::copy_to_ggml(file, *info, w.tensor); !r) return r;
    }
    for (const auto& f : b.folded) {
        // The gain is per output of a convolution, per input of a
        // transposed one: the first stored dimension either way.
        const auto in = static_cast<std::uint64_t>(f.in), out = static_cast<std::uint64_t>(f.out);
        const auto taps = static_cast<std::uint64_t>(f.taps);
        // A plain convolution is stored as [out, in, taps], a transposed one as [in, out, taps]. A
        // stride of 0 marks the plain kind.
        const std::uint64_t first = f.stride ? in : out, second = f.stride ? out : in;
        auto v = read_f32(file, f.prefix + ".weight_v", {first, second, taps});
        if (!v) return fail(std::move(v.error()));
        auto g = read_f32(file, f.prefix + ".weight_g", {first, 1, 1});
        if (!g) return fail(std::move(g.error()));
        auto bias = read_f32(file, f.prefix + ".bias", {out});
        if (!bias) return fail(std::move(bias.error()));
        const auto stride = static_cast<std::size_t>(f.stride);
        // Folds direction and gain into ordinary weights once at load, so the graphs never see the
        // weight norm.
        std::vector<float> w = stride ? codec::transposed_conv_weights(*v, *g, out, stride) : codec::conv_weights(*v, *g, in, taps);
        const auto rows = static_cast<std::size_t>(f.conv.rows);
        // The packed form is made from a matrix of `rows` equal rows, so the weights of one row
        // are the total divided by the rows.
        if (f.packed) w = codec::pack_panels(w, rows, w.size() / rows);
        std::vector<float> b_rows;
        // A plain convolution gets its bias once. A transposed one gets it once for each phase:
        // 768 values at stride 8 become 6144, matching the rows made in Builder::conv_transpose.
        for (std::size_t r = 0; r < std::max<std::size_t>(stride, 1); ++r) b_rows.insert(b_rows.end(), bias->begin(), bias->end());
        ggml_backend_tensor_set(f.conv.w, w.data(), 0, w.size() * sizeof(float));
        ggml_backend_tensor_set(f.conv.b, b_rows.data(), 0, b_rows.size() * sizeof(float));
    }
    for (const auto& s : b.snakes) {
        const std::uint64_t c = static_cast<std::uint64_t>(s.snake.alpha->ne[0]);
        auto alpha = read_f32(file, s.name, {1, c, 1});
        if (!alpha) return fail(std::move(alpha.error()));
        std::vector<float> inv(alpha->size());
        // The small term keeps the reciprocal finite when an alpha is 0.
        for (std::size_t i = 0; i < inv.size(); ++i) inv[i] = 1.0f / ((*alpha)[i] + 1e-9f);
        ggml_backend_tensor_set(s.snake.alpha, alpha->data(), 0, alpha->size() * sizeof(float));
        ggml_backend_tensor_set(s.snake.inv_alpha, inv.data(), 0, inv.size() * sizeof(float));
    }
    return {};
}

}  // namespace

// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
ParlerModel::ParlerModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParlerModel::ParlerModel(ParlerModel&&) noexcept = default;
ParlerModel& ParlerModel::operator=(ParlerModel&&) noexcept = default;
ParlerModel::~ParlerModel() = default;

Result<ParlerModel> ParlerModel::build(const ParlerConfig& config, const ml::SafetensorsFile& file) {
    auto m = std::make_unique<Impl>();
    m->config = config;
    const T5Config& t5 = config.text_encoder;
    const ParlerDecoderConfig& dc = config.decoder;
    const DacConfig& ac = config.audio_encoder;

    // An upper estimate of the tensors made below, since the context cannot grow. A T5 layer makes
    // at most 9 plus the one bias table, a decoder layer 16, an upsampling block 28 and the single
    // tensors about 14, all within their allowances. Raise the matching number when adding
    // weights.
    const std::size_t tensor_count = 64 + static_cast<std::size_t>(t5.num_layers) * 12 +
                                     static_cast<std::size_t>(dc.num_hidden_layers) * 24 +
                                     static_cast<std::size_t>(dc.num_codebooks) * 4 +
                                     static_cast<std::size_t>(ac.num_codebooks) * 4 + ac.upsampling_ratios.size() * 40;
    ggml_init_params params{};
    params.mem_size = ggml_tensor_overhead() * tensor_count;
    params.no_alloc = true;
    m->ctx = ContextPtr(ggml_init(params));
    if (!m->ctx) return fail("cannot make the weights context");
    Builder b{m->ctx.get(), {}, {}, {}};

    // T5: the embedding may be stored under either tied name.
    const std::string te = "text_encoder.";
    const std::string embed_name =
        file.find(te + "encoder.embed_tokens.weight") ? te + "encoder.embed_tokens.weight" : te + "shared.weight";
    // The width of all heads together. It need not equal d_model, which is why the output
    // projection maps it back.
    const std::int64_t inner = static_cast<std::int64_t>(t5.num_heads) * t5.d_kv;
    m->t5_embed = b.take(embed_name, {t5.d_model, t5.vocab_size});
    for (int i = 0; i < t5.num_layers; ++i) {
        const std::string p = te + "encoder.block." + std::to_string(i) + ".layer.";
        T5Layer l;
        l.attn.q = b.take(p + "0.SelfAttention.q.weight", {t5.d_model, inner});
        l.attn.k = b.take(p + "0.SelfAttention.k.weight", {t5.d_model, inner});
        l.attn.v = b.take(p + "0.SelfAttention.v.weight", {t5.d_model, inner});
        l.attn.o = b.take(p + "0.SelfAttention.o.weight", {inner, t5.d_model});
        // The file holds this table once, in the first layer, and encode applies it in all layers.
        if (i == 0)
            m->t5_rel_bias = b.take(p + "0.SelfAttention.relative_attention_bias.weight",
                                    {t5.num_heads, t5.relative_attention_num_buckets});
        l.attn_norm = b.take(p + "0.layer_norm.weight", {t5.d_model});
        if (t5.gated) {
            l.wi0 = b.take(p + "1.DenseReluDense.wi_0.weight", {t5.d_model, t5.d_ff});
            l.wi1 = b.take(p + "1.DenseReluDense.wi_1.weight", {t5.d_model, t5.d_ff});
        } else {
            l.wi0 = b.take(p + "1.DenseReluDense.wi.weight", {t5.d_model, t5.d_ff});
        }
        l.wo = b.take(p + "1.DenseReluDense.wo.weight", {t5.d_ff, t5.d_model});
        l.ff_norm = b.take(p + "1.layer_norm.weight", {t5.d_model});
        m->t5_layers.push_back(l);
    }
    m->t5_final_norm = b.take(te + "encoder.final_layer_norm.weight", {t5.d_model});

    // The projection of the description's encoding, when the widths differ.
    if (file.find("enc_to_dec_proj.weight")) m->enc_to_dec = b.linear("enc_to_dec_proj", t5.d_model, dc.hidden_size, true);
    else if (t5.d_model != dc.hidden_size) return fail("missing tensor enc_to_dec_proj.weight");
    // Sized by the text vocabulary, config.vocab_size; the decoder's vocab_size counts audio
    // codes.
    m->embed_prompts = b.take("embed_prompts.weight", {dc.hidden_size, config.vocab_size});

    const std::string de = "decoder.model.decoder.";
    const int hd = dc.hidden_size / dc.num_attention_heads;
    // With hidden size 1024, 16 heads and 4 key/value heads, a head is 64 wide and the key and
    // value projections are 256 wide.
    const std::int64_t kv = static_cast<std::int64_t>(hd) * dc.num_key_value_heads;
    const std::int64_t cross_kv = static_cast<std::int64_t>(hd) * dc.num_cross_attention_key_value_heads;
    for (int c = 0; c < dc.num_codebooks; ++c)
        m->code_embeds.push_back(
            b.take(de + "embed_tokens." + std::to_string(c) + ".weight", {dc.hidden_size, dc.vocab_size + 1}));
    for (int i = 0; i < dc.num_hidden_layers; ++i) {
        const std::string p = de + "layers." + std::to_string(i) + ".";
        DecoderLayer l;
        auto attention = [&](const std::string& a, std::int64_t kv_width) {
            return Attention{b.take(p + a + ".q_proj.weight", {dc.hidden_size, dc.hidden_size}),
                             b.take(p + a + ".k_proj.weight", {dc.hidden_size, kv_width}),
                             b.take(p + a + ".v_proj.weight", {dc.hidden_size, kv_width}),
                             b.take(p + a + ".out_proj.weight", {dc.hidden_size, dc.hidden_size})};
        };
        l.self_attn = attention("self_attn", kv);
        l.cross_attn = attention("encoder_attn", cross_kv);
        l.self_norm = b.norm(p + "self_attn_layer_norm", dc.hidden_size);
        l.cross_norm = b.norm(p + "encoder_attn_layer_norm", dc.hidden_size);
        l.fc1 = b.take(p + "fc1.weight", {dc.hidden_size, dc.ffn_dim});
        l.fc2 = b.take(p + "fc2.weight", {dc.ffn_dim, dc.hidden_size});
        l.ff_norm = b.norm(p + "final_layer_norm", dc.hidden_size);
        m->layers.push_back(l);
    }
    m->final_norm = b.norm(de + "layer_norm", dc.hidden_size);
    // The heads have one row fewer than the code embeddings, so the extra code can be fed in but
    // never predicted.
    for (int c = 0; c < dc.num_codebooks; ++c)
        m->heads.push_back(b.take("decoder.lm_heads." + std::to_string(c) + ".weight", {dc.hidden_size, dc.vocab_size}));

    // The codec's decoder.
    const std::string ae = "audio_encoder.model.";
    // Follows the decoder's count, not the codec's: further quantizers in the file are not loaded,
    // and decode_codes expects this same count.
    for (int c = 0; c < dc.num_codebooks; ++c) {
        const std::string q = ae + "quantizer.quantizers." + std::to_string(c) + ".";
        m->codebooks.push_back(b.take(q + "codebook.weight", {ac.codebook_dim, ac.codebook_size}));
        m->out_projs.push_back(b.conv(q + "out_proj", ac.codebook_dim, ac.latent_dim, 1));
    }
    const std::string d = ae + "decoder.model.";
    m->dac_in = b.conv(d + "0", ac.latent_dim, ac.decoder_hidden_size, 7);
    std::int64_t width = ac.decoder_hidden_size;
    const int dilations[3] = {1, 3, 9};
    for (std::size_t i = 0; i < ac.upsampling_ratios.size(); ++i) {
        const std::string blk = d + std::to_string(i + 1) + ".block.";
        DacBlock block;
        block.stride = ac.upsampling_ratios[i];
        // Exact, because the parser has checked that the width is even at each of these steps.
        const std::int64_t out = width / 2;
        block.snake = b.snake(blk + "0", width);
        block.up = b.conv_transpose(blk + "1", width, out, block.stride);
        for (int r = 0; r < 3; ++r) {
            const std::string ru = blk + std::to_string(r + 2) + ".block.";
            ResidualUnit& u = block.units[r];
            u.dilation = dilations[r];
            u.s1 = b.snake(ru + "0", out);
            u.c1 = b.conv(ru + "1", out, out, 7);
            u.s2 = b.snake(ru + "2", out);
            u.c2 = b.conv(ru + "3", out, out, 1);
        }
        m->blocks.push_back(block);
        width = out;
    }
    // The file numbers the codec's layers in one sequence: the input convolution is 0, the blocks
    // start at 1, then come the last snake and the output convolution. With four ratios those two
    // are 5 and 6.
    const std::size_t nb = ac.upsampling_ratios.size();
    m->dac_snake = b.snake(d + std::to_string(nb + 1), width);
    // Left unpacked because it goes to tanh_conv_to_mono and not through codec::conv.
    m->dac_out = b.conv(d + std::to_string(nb + 2), width, 1, 7, false);

    // Gives memory to all tensors of the context at once, so it has to come after the last take
    // and before fill.
    m->buffer = BufferPtr(ggml_backend_alloc_ctx_tensors_from_buft(m->ctx.get(), ggml_backend_cpu_buffer_type()));
    if (!m->buffer) return fail("cannot allocate the weights");
    prefer_huge_pages(m->buffer.get());
    if (auto r = fill(file, b); !r) return fail(std::move(r.error()));
    m->backend = BackendPtr(ggml_backend_cpu_init());
    if (!m->backend) return fail("cannot start the CPU backend");
    // Holds no compute memory yet; the first graph sets the size.
    m->allocator = AllocatorPtr(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
    return ParlerModel(std::move(m));
}

// Gives d_model floats for each token, token after token, in host memory. The copy matters,
// because the next graph overwrites the compute buffer.
Result<std::vector<float>> ParlerModel::encode(std::span<const std::int32_t> ids, int threads) {
    Impl& m = *impl_;
    const T5Config& t5 = m.config.text_encoder;
    const int n = static_cast<int>(ids.size());
    if (n == 0) return fail("no tokens to encode");
    // The ids index rows of the embedding directly, and ggml would abort the process on one out of
    // range.
    for (std::int32_t id : ids)
        if (id < 0 || id >= t5.vocab_size) return fail("token id " + std::to_string(id) + " is outside the vocabulary");

    // The position bias of layer 0, for every layer: [n_k, n_q, heads].
    std::vector<float> bias(static_cast<std::size_t>(n) * n * t5.num_heads);
    const float* rel = host_data(m.t5_rel_bias);
    // The table grows with the square of the length: 512 tokens and 16 heads make 4,194,304
    // floats, or 16 MiB.
    for (int h = 0; h < t5.num_heads; ++h)
        for (int q = 0; q < n; ++q)
            for (int k = 0; k < n; ++k) {
                // Key minus query, so a key later in the text gives a positive distance and the
                // upper half of the buckets.
                const int bucket = t5_bucket(k - q, t5.relative_attention_num_buckets, t5.relative_attention_max_distance);
                bias[(static_cast<std::size_t>(h) * n + q) * n + k] = rel[bucket * t5.num_heads + h];
            }

    ContextPtr ctx = meta_context(k_graph_nodes);
    ggml_context* c = ctx.get();
    ggml_cgraph* graph = ggml_new_graph_custom(c, k_graph_nodes, false);
    ggml_tensor* in_ids = ggml_new_tensor_1d(c, GGML_TYPE_I32, n);
    // Marking a tensor as input keeps the allocator from lending its memory to other nodes before
    // it has been read.
    ggml_set_input(in_ids);
    ggml_tensor* in_bias = ggml_new_tensor_3d(c, GGML_TYPE_F32, n, n, t5.num_heads);
    ggml_set_input(in_bias);
    ggml_tensor* x = ggml_get_rows(c, m.t5_embed, in_ids);  // [d, n]
    for (const T5Layer& l : m.t5_layers) {
        // Normalization is applied to the branch only; the sum is made with the unnormalized `x`,
        // here and after the feed-forward part.
        ggml_tensor* h = ggml_mul(c, ggml_rms_norm(c, x, t5.layer_norm_epsilon), l.attn_norm);
        ggml_tensor* q = heads_first(c, ggml_mul_mat(c, l.attn.q, h), t5.d_kv, t5.num_heads);
        ggml_tensor* k = heads_first(c, ggml_mul_mat(c, l.attn.k, h), t5.d_kv, t5.num_heads);
        ggml_tensor* v = values_t(c, ggml_mul_mat(c, l.attn.v, h), t5.d_kv, t5.num_heads);
        x = ggml_add(c, x, ggml_mul_mat(c, l.attn.o, attend(c, q, k, v, in_bias, true, 1.0f)));
        h = ggml_mul(c, ggml_rms_norm(c, x, t5.layer_norm_epsilon), l.ff_norm);
        ggml_tensor* up = activation(c, ggml_mul_mat(c, l.wi0, h), t5.activation);
        // In a gated layer the activated projection is multiplied by a second one that has no
        // activation.
        if (l.wi1) up = ggml_mul(c, up, ggml_mul_mat(c, l.wi1, h));
        x = ggml_add(c, x, ggml_mul_mat(c, l.wo, up));
    }
    x = ggml_mul(c, ggml_rms_norm(c, x, t5.layer_norm_epsilon), m.t5_final_norm);
    // Without the output mark the allocator could reuse this memory, and the result could not be
    // read after the run.
    ggml_set_output(x);
    ggml_build_forward_expand(graph, x);
    if (auto r = m.allocate(graph); !r) return fail(std::move(r.error()));
    // Possible only now: before allocate the input tensors had no memory to write to.
    ggml_backend_tensor_set(in_ids, ids.data(), 0, ids.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(in_bias, bias.data(), 0, bias.size() * sizeof(float));
    ggml_backend_cpu_set_n_threads(m.backend.get(), threads);
    if (ggml_backend_graph_compute(m.backend.get(), graph) != GGML_STATUS_SUCCESS) return fail("encoder compute failed");
    std::vector<float> out(static_cast<std::size_t>(ggml_nelements(x)));
    ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
    return out;
}

namespace {

// The caches of one synthesis: self-attention keys and values of every
// layer over all positions so far, and the cross-attention keys and values
// of the description.
struct Session {
    ContextPtr ctx;
    BufferPtr buffer;
    // Keys row per position; values transposed (position innermost), so
    // attention reads both in place without copying the cache each step.
    std::vector<ggml_tensor*> self_k, self_v;    // [kv, capacity], [capacity, kv]
    std::vector<ggml_tensor*> cross_k, cross_v;  // [cross_kv, n_enc], [n_enc, cross_kv]
    int capacity = 0;
    int n_enc = 0;
    // Positions already in the self-attention cache, never above `capacity`. It is both the place
    // where the next step writes and the number of its first position.
    int n_past = 0;
};

// The decoder's steps, shared by generation and the traced runs the tests
// use.
class DecoderRun {
public:
    // Borrows the model, which must outlive the run. Call start once and then step as often as
    // needed; the session holds one synthesis only.
    DecoderRun(ParlerModel::Impl& m, int threads) : m_(m), threads_(threads) {}

    // Encodes the description, makes caches for `capacity` positions and fills the cross-attention
    // half. The encoding comes first and returns its result by value, since the graph built here
    // takes over the compute buffer.
    Status start(std::span<const std::int32_t> description, int capacity, ParlerModel& model) {
        const ParlerDecoderConfig& dc = m_.config.decoder;
        auto enc = model.encode(description, threads_);
        if (!enc) return fail(std::move(enc.error()));
        const int n_enc = static_cast<int>(description.size());
        const int hd = dc.hidden_size / dc.num_attention_heads;
        const int kv = hd * dc.num_key_value_heads, cross_kv = hd * dc.num_cross_attention_key_value_heads;
        s_.capacity = capacity;
        s_.n_enc = n_enc;
        ggml_init_params params{};
        // Four cache tensors for each layer, with a few headers to spare.
        params.mem_size = ggml_tensor_overhead() * (4 * m_.layers.size() + 4);
        params.no_alloc = true;
        s_.ctx = ContextPtr(ggml_init(params));
        for (std::size_t i = 0; i < m_.layers.size(); ++i) {
            s_.self_k.push_back(ggml_new_tensor_2d(s_.ctx.get(), GGML_TYPE_F32, kv, capacity));
            s_.self_v.push_back(ggml_new_tensor_2d(s_.ctx.get(), GGML_TYPE_F32, capacity, kv));
            s_.cross_k.push_back(ggml_new_tensor_2d(s_.ctx.get(), GGML_TYPE_F32, cross_kv, n_enc));
            s_.cross_v.push_back(ggml_new_tensor_2d(s_.ctx.get(), GGML_TYPE_F32, n_enc, cross_kv));
        }
        s_.buffer = BufferPtr(ggml_backend_alloc_ctx_tensors_from_buft(s_.ctx.get(), ggml_backend_cpu_buffer_type()));
        if (!s_.buffer) return fail("cannot allocate the decoder's cache");
        prefer_huge_pages(s_.buffer.get());

        ContextPtr ctx = meta_context(k_graph_nodes);
        ggml_context* c = ctx.get();
        ggml_cgraph* graph = ggml_new_graph_custom(c, k_graph_nodes, false);
        ggml_tensor* in = ggml_new_tensor_2d(c, GGML_TYPE_F32, m_.config.text_encoder.d_model, n_enc);
        ggml_set_input(in);
        // The identity when the encoder is as wide as the decoder; build refuses a file that lacks
        // the projection when the widths differ.
        ggml_tensor* e = m_.enc_to_dec.w ? linear(c, m_.enc_to_dec, in) : in;
        for (std::size_t i = 0; i < m_.layers.size(); ++i) {
            // The description does not change during a synthesis, so its keys and values are
            // computed once. Each copy is added to the graph by itself because no later node uses
            // it; otherwise it would not run.
            ggml_build_forward_expand(graph, ggml_cpy(c, ggml_mul_mat(c, m_.layers[i].cross_attn.k, e), s_.cross_k[i]));
            ggml_build_forward_expand(
                graph, ggml_cpy(c, ggml_cont(c, ggml_transpose(c, ggml_mul_mat(c, m_.layers[i].cross_attn.v, e))),
                                s_.cross_v[i]));
        }
        if (auto r = m_.allocate(graph); !r) return fail(std::move(r.error()));
        ggml_backend_tensor_set(in, enc->data(), 0, enc->size() * sizeof(float));
        ggml_backend_cpu_set_n_threads(m_.backend.get(), threads_);
        if (ggml_backend_graph_compute(m_.backend.get(), graph) != GGML_STATUS_SUCCESS)
            return fail("cross-attention compute failed");
        return {};
    }

    // Runs `embeds` ([hidden, n] host values, positions not yet added)
    // through the decoder after what came before; gives the logits of the
    // last position, codebook after codebook.
    Result<std::vector<float>> step(std::vector<float> embeds, int n) {
        const ParlerDecoderConfig& dc = m_.config.decoder;
        const int hidden = dc.hidden_size;
        // Checked before any view is made, as the views below would reach past the end of the
        // cache tensors.
        if (s_.n_past + n > s_.capacity) return fail("the decoder's cache is full");
        for (int i = 0; i < n; ++i) {
            // Positions go on from the cache: a prompt of 10 tokens and the start column take 0 to
            // 10, and the next step takes 11.
            const std::vector<float> pos = sinusoid(s_.n_past + i, hidden);
            for (int j = 0; j < hidden; ++j) embeds[static_cast<std::size_t>(i) * hidden + j] += pos[j];
        }
        const int hd = hidden / dc.num_attention_heads;
        const int kvh = dc.num_key_value_heads, ckvh = dc.num_cross_attention_key_value_heads;
        const int n_total = s_.n_past + n;
        const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

        ContextPtr ctx = meta_context(k_graph_nodes);
        ggml_context* c = ctx.get();
        ggml_cgraph* graph = ggml_new_graph_custom(c, k_graph_nodes, false);
        ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, hidden, n);
        ggml_set_input(x);
        ggml_tensor* input = x;
        ggml_tensor* mask = nullptr;
        // One new position may look at everything before it and at itself, so only the first,
        // longer step needs a mask.
        if (n > 1) {
            mask = ggml_new_tensor_2d(c, GGML_TYPE_F32, n_total, n);
            ggml_set_input(mask);
        }
        for (std::size_t i = 0; i < m_.layers.size(); ++i) {
            const DecoderLayer& l = m_.layers[i];
            ggml_tensor* h = layer_norm(c, l.self_norm, x);
            ggml_tensor* q = heads_first(c, ggml_mul_mat(c, l.self_attn.q, h), hd, dc.num_attention_heads);
            ggml_tensor* k_new = ggml_mul_mat(c, l.self_attn.k, h);
            ggml_tensor* v_new = ggml_mul_mat(c, l.self_attn.v, h);
            ggml_tensor* ks = s_.self_k[i];
            ggml_tensor* vs = s_.self_v[i];
            // In the key cache a position is a whole row, so the offset is counted in rows.
            const std::size_t at = static_cast<std::size_t>(s_.n_past) * ks->nb[1];
            // The writes must enter the graph before the attention below. It reads the cache
            // through views that have no link to these copies, and only the order of the nodes
            // makes the new entries visible to it.
            ggml_build_forward_expand(graph, ggml_cpy(c, k_new, ggml_view_2d(c, ks, ks->ne[0], n, ks->nb[1], at)));
            // The value cache has one row for each channel, with positions along it, so the new
            // entries start n_past floats into every row.
            ggml_build_forward_expand(
                graph, ggml_cpy(c, ggml_transpose(c, v_new),
                                ggml_view_2d(c, vs, n, vs->ne[1], vs->nb[1], static_cast<std::size_t>(s_.n_past) * sizeof(float))));
            // [hd, n_total, kvh] and [n_total, hd, kvh], read in place.
            ggml_tensor* k = ggml_permute(c, ggml_view_3d(c, ks, hd, kvh, n_total, sizeof(float) * hd, ks->nb[1], 0), 0, 2, 1, 3);
            // Only the first n_total positions of a row are read, yet the step between rows stays
            // that of the full capacity.
            ggml_tensor* v = ggml_view_3d(c, vs, n_total, hd, kvh, vs->nb[1], vs->nb[1] * hd, 0);
            x = ggml_add(c, x, ggml_mul_mat(c, l.self_attn.o, attend(c, q, k, v, mask, false, scale)));

            h = layer_norm(c, l.cross_norm, x);
            q = heads_first(c, ggml_mul_mat(c, l.cross_attn.q, h), hd, dc.num_attention_heads);
            // The description is visible as a whole to every position, so no mask is passed.
            ggml_tensor* ck = ggml_view_3d(c, s_.cross_k[i], hd, ckvh, s_.n_enc, sizeof(float) * hd, s_.cross_k[i]->nb[1], 0);
            k = ggml_permute(c, ck, 0, 2, 1, 3);
            v = ggml_view_3d(c, s_.cross_v[i], s_.n_enc, hd, ckvh, s_.cross_v[i]->nb[1], s_.cross_v[i]->nb[1] * hd, 0);
            x = ggml_add(c, x, ggml_mul_mat(c, l.cross_attn.o, attend(c, q, k, v, nullptr, false, scale)));

            h = layer_norm(c, l.ff_norm, x);
            x = ggml_add(c, x, ggml_mul_mat(c, l.fc2, activation(c, ggml_mul_mat(c, l.fc1, h), dc.activation_function)));
        }
        x = layer_norm(c, m_.final_norm, x);
        // Only the last position predicts the next column. The others are run to fill the cache,
        // and skipping the heads for them saves work.
        ggml_tensor* last = ggml_view_2d(c, x, hidden, 1, x->nb[1], static_cast<std::size_t>(n - 1) * x->nb[1]);
        std::vector<ggml_tensor*> logits;
        for (ggml_tensor* head : m_.heads) {
            ggml_tensor* out = ggml_mul_mat(c, head, last);
            ggml_set_output(out);
            ggml_build_forward_expand(graph, out);
            logits.push_back(out);
        }
        if (auto r = m_.allocate(graph); !r) return fail(std::move(r.error()));
        ggml_backend_tensor_set(input, embeds.data(), 0, embeds.size() * sizeof(float));
        if (mask) {
            // Hides from each new position the ones after it. With nothing cached and 3 new
            // positions, the first cannot see keys 1 and 2, the second cannot see key 2, and the
            // third sees all. Cached keys are never hidden.
            std::vector<float> m(static_cast<std::size_t>(n_total) * n, 0.0f);
            for (int qi = 0; qi < n; ++qi)
                for (int ki = s_.n_past + qi + 1; ki < n_total; ++ki) m[static_cast<std::size_t>(qi) * n_total + ki] = -INFINITY;
            ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
        }
        ggml_backend_cpu_set_n_threads(m_.backend.get(), threads_);
        if (ggml_backend_graph_compute(m_.backend.get(), graph) != GGML_STATUS_SUCCESS) return fail("decoder compute failed");
        // Moved on only after a successful run, so a failed step does not count its positions as
        // stored.
        s_.n_past = n_total;
        // One block of vocab_size logits for each codebook; generate finds codebook c at c *
        // vocab_size.
        std::vector<float> out(static_cast<std::size_t>(dc.vocab_size) * logits.size());
        for (std::size_t cb = 0; cb < logits.size(); ++cb)
            ggml_backend_tensor_get(logits[cb], out.data() + cb * dc.vocab_size, 0, dc.vocab_size * sizeof(float));
        return out;
    }

    // The input of one step: the codes' embeddings summed, after the
    // prompt's embeddings on the first step.
    std::vector<float> embeds(std::span<const std::int32_t> codes, std::span<const std::int32_t> prompt) const {
        const int hidden = m_.config.decoder.hidden_size;
        // One column for each prompt token and a last one for the codes. With an empty prompt, as
        // on later steps, only the code column remains.
        std::vector<float> out(static_cast<std::size_t>(hidden) * (prompt.size() + 1), 0.0f);
        const float* table = host_data(m_.embed_prompts);
        for (std::size_t i = 0; i < prompt.size(); ++i)
            std::memcpy(out.data() + i * hidden, table + static_cast<std::size_t>(prompt[i]) * hidden, hidden * sizeof(float));
        float* last = out.data() + prompt.size() * hidden;
        for (std::size_t c = 0; c < codes.size(); ++c) {
            // Each codebook has its own table, and the sum of the rows is the single input vector
            // of the step. The code vocab_size itself is a valid row here.
            const float* row = host_data(m_.code_embeds[c]) + static_cast<std::size_t>(codes[c]) * hidden;
            for (int j = 0; j < hidden; ++j) last[j] += row[j];
        }
        return out;
    }

private:
    ParlerModel::Impl& m_;
    int threads_;
    Session s_;
};

}  // namespace

// Samples at most `max_steps` columns of codes, stopping early once all codebooks have ended, and
// gives the codes with the delay between codebooks undone.
Result<CodeTable> ParlerModel::generate(std::span<const std::int32_t> prompt, std::span<const std::int32_t> description,
                                        CodeSampler& sampler, std::uint32_t max_steps, int threads) {
    Impl& m = *impl_;
    const ParlerConfig& cfg = m.config;
    const ParlerDecoderConfig& dc = cfg.decoder;
    const int cb = dc.num_codebooks;
    // The prompt's embeddings are copied straight from the table by id, so the range has to be
    // checked here.
    for (std::int32_t id : prompt)
        if (id < 0 || id >= cfg.vocab_size) return fail("prompt token id " + std::to_string(id) + " is outside the vocabulary");
    // With max_steps 3 and a prompt of 10 tokens the length is 4 and the capacity 14. The three
    // steps use 11, 12 and 13 positions.
    const int length = static_cast<int>(max_steps) + 1;  // the start column, then one column a step
    const int capacity = static_cast<int>(prompt.size()) + length;

    DecoderRun run(m, threads);
    if (auto r = run.start(description, capacity, *this); !r) return fail(std::move(r.error()));
    const DelayPattern pattern = build_delay_pattern(cb, length, cfg.decoder_start_token_id, cfg.pad_token_id);
    const std::int32_t end = dc.eos_token_id;
    std::vector<std::vector<std::int32_t>> columns = {std::vector<std::int32_t>(static_cast<std::size_t>(cb), cfg.decoder_start_token_id)};
    std::vector<bool> finished(static_cast<std::size_t>(cb), false);
    // As in the published generation, a codebook may end only once every
    // codebook before it has: the end code is masked above the first
    // unfinished codebook, which moves on by at most one a step. A later
    // codebook ending early would pad, and drop every frame after it.
    int first_unfinished = 0;
    std::vector<float> row;
    while (static_cast<int>(columns.size()) < length) {
        // The index of the newest column. The step feeds column t and draws column t + 1.
        const int t = static_cast<int>(columns.size()) - 1;
        std::vector<std::int32_t> in = columns.back();
        // Where the pattern dictates a code it replaces the drawn one, and -1 leaves the draw.
        // Only the copy fed to the model changes, not the stored column.
        for (int c = 0; c < cb; ++c)
            if (const std::int32_t f = pattern.at(c, t); f != -1) in[static_cast<std::size_t>(c)] = f;
        auto logits = run.step(run.embeds(in, t == 0 ? prompt : std::span<const std::int32_t>{}),
                               t == 0 ? static_cast<int>(prompt.size()) + 1 : 1);
        if (!logits) return fail(std::move(logits.error()));
        std::vector<std::int32_t> next(static_cast<std::size_t>(cb));
        // A snapshot, because the decisions below rest on what had ended before this step. With
        // the live flags, an end in codebook 0 would end all the others within the same loop.
        const std::vector<bool> before = finished;
        if (before[static_cast<std::size_t>(first_unfinished)] && first_unfinished + 1 < cb) ++first_unfinished;
        for (int c = 0; c < cb; ++c) {
            const float* logits_of_c = logits->data() + static_cast<std::size_t>(c) * dc.vocab_size;
            row.assign(logits_of_c, logits_of_c + dc.vocab_size);
            if (c > first_unfinished) row[static_cast<std::size_t>(end)] = -std::numeric_limits<float>::infinity();
            // Drawn even when the code is replaced just below, so each step takes one draw for
            // each codebook, whatever has ended. If codebook 0 ends at step 5, codebook 1 is made
            // to end at step 6 while codebook 0 pads, and with nine codebooks the last one ends at
            // step 13.
            std::int32_t code = static_cast<std::int32_t>(sampler.draw(row));
            // A codebook that has ended pads; one whose predecessor ended a
            // step ago ends too, keeping the delay of the pattern.
            if (before[static_cast<std::size_t>(c)]) code = cfg.pad_token_id;
            else if (c > 0 && before[static_cast<std::size_t>(c - 1)]) code = end;
            next[static_cast<std::size_t>(c)] = code;
            if (code == end) finished[static_cast<std::size_t>(c)] = true;
        }
        columns.push_back(std::move(next));
        bool all = true;
        for (bool f : finished) all = all && f;
        if (all) break;
    }
    // Counts the start column too, and is less than `length` when the loop stopped early.
    const int steps = static_cast<int>(columns.size());
    // Turns the columns into rows, one for each codebook: the code of codebook c at step t goes to
    // c * steps + t, the layout the delay functions take.
    std::vector<std::int32_t> ids(static_cast<std::size_t>(cb) * steps);
    for (int t = 0; t < steps; ++t)
        for (int c = 0; c < cb; ++c) ids[static_cast<std::size_t>(c) * steps + t] = columns[static_cast<std::size_t>(t)][static_cast<std::size_t>(c)];
    // Needed because the stored columns still hold the drawn codes at places where the pattern
    // dictates one. It must run before the delay is undone.
    ids = apply_delay_pattern(ids, steps, pattern);
    return revert_delay_pattern(ids, cb, steps, cfg.audio_encoder.codebook_size);
}

// Feeds given columns instead of sampled ones and returns the logits of all steps in order,
// codebook after codebook within a step. The columns are used as they are, so any delay must
// already be in them.
Result<std::vector<float>> ParlerModel::trace_logits(std::span<const std::int32_t> prompt,
                                                     std::span<const std::int32_t> description, const CodeTable& inputs,
                                                     int threads) {
    Impl& m = *impl_;
    const int cb = m.config.decoder.num_codebooks;
    if (inputs.codebooks != cb) return fail("the inputs have another number of codebooks");
    DecoderRun run(m, threads);
    // An exact fit: 10 prompt tokens and 5 frames need 15 positions, 11 in the first step and 4 in
    // the rest.
    if (auto r = run.start(description, static_cast<int>(prompt.size()) + inputs.frames, *this); !r)
        return fail(std::move(r.error()));
    std::vector<float> all;
    for (int t = 0; t < inputs.frames; ++t) {
        std::vector<std::int32_t> col(static_cast<std::size_t>(cb));
        for (int c = 0; c < cb; ++c) col[static_cast<std::size_t>(c)] = inputs.codes[static_cast<std::size_t>(c) * inputs.frames + t];
        auto logits = run.step(run.embeds(col, t == 0 ? prompt : std::span<const std::int32_t>{}),
                               t == 0 ? static_cast<int>(prompt.size()) + 1 : 1);
        if (!logits) return fail(std::move(logits.error()));
        all.insert(all.end(), logits->begin(), logits->end());
    }
    return all;
}

// How many code frames on either side of a frame can influence its samples, rounded up with a
// margin. decode_codes relies on it to hide the seams between windows.
int ParlerModel::codec_context_frames() const {
    // The 7-wide convolutions at either end reach 3 steps at their rate; a
    // transposed convolution reaches one step of its input; the residual
    // units (dilations 1, 3, 9, width 7) reach 39 steps at their rate.
    const DacConfig& ac = impl_->config.audio_encoder;
    // Counted in code frames, so a reach at a higher rate is divided by the upsampling so far. The
    // 39 steps are 3 * (1 + 3 + 9).
    double reach = 3;
    double rate = 1;
    for (int r : ac.upsampling_ratios) {
        reach += 1.0 / rate;
        rate *= r;
        reach += 39.0 / rate;
    }
    reach += 3.0 / rate;
    // For ratios 8, 8, 4 and 2 the reach comes to about 9.86 frames, which rounds up to 10 and
    // gives 12 with the margin. Changing a kernel width or a dilation in build changes this sum as
    // well.
    return static_cast<int>(std::ceil(reach)) + 2;
}

// Decodes long speech in windows, so that the compute buffer is sized by the window and not by the
// whole text. Each window is decoded with extra frames around it, and only its own samples are
// kept.
Result<std::vector<float>> ParlerModel::decode_codes(const CodeTable& codes, int threads, int window_frames) {
    Impl& m = *impl_;
    const DacConfig& ac = m.config.audio_encoder;
    if (codes.codebooks != static_cast<int>(m.codebooks.size())) return fail("the codes have another number of codebooks");
    // No frames is not an error: the audio is simply empty.
    if (codes.frames == 0) return std::vector<float>{};
    for (std::int32_t v : codes.codes)
        if (v < 0 || v >= ac.codebook_size) return fail("code " + std::to_string(v) + " is outside the codebook");
    // The samples one code frame becomes, the product of the ratios: 8 * 8 * 4 * 2 = 512.
    int hop = 1;
    for (int r : ac.upsampling_ratios) hop *= r;
    const int context = codec_context_frames();
    // A window of zero or less would keep the loop below from advancing.
    window_frames = std::max(window_frames, 1);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(codes.frames) * static_cast<std::size_t>(hop));
    for (int a = 0; a < codes.frames; a += window_frames) {
        const int b = std::min(codes.frames, a + window_frames);
        // With 250 frames, windows of 100 and a context of 12, the second window keeps frames 100
        // to 199 but decodes 88 to 211. At the two ends of the speech the context is cut short.
        const int lo = std::max(0, a - context), hi = std::min(codes.frames, b + context);
        CodeTable piece{codes.codebooks, hi - lo, {}};
        for (int c = 0; c < codes.codebooks; ++c)
            for (int f = lo; f < hi; ++f) piece.codes.push_back(codes.codes[static_cast<std::size_t>(c) * codes.frames + f]);
        auto samples = decode_window(piece, threads);
        if (!samples) return fail(std::move(samples.error()));
        // Skips the samples of the leading context. In the example above, at 512 samples a frame,
        // samples 6144 up to 57344 of the piece are kept, exactly 100 frames.
        out.insert(out.end(), samples->begin() + static_cast<std::ptrdiff_t>(a - lo) * hop,
                   samples->begin() + static_cast<std::ptrdiff_t>(b - lo) * hop);
    }
    return out;
}

// Decodes all given frames in one graph. It does not check the codes; decode_codes has tested
// their range and the number of codebooks.
Result<std::vector<float>> ParlerModel::decode_window(const CodeTable& codes, int threads) {
    Impl& m = *impl_;
    const int frames = codes.frames;

    ContextPtr ctx = meta_context(k_graph_nodes);
    ggml_context* c = ctx.get();
    ggml_cgraph* graph = ggml_new_graph_custom(c, k_graph_nodes, false);
    std::vector<ggml_tensor*> inputs;
    ggml_tensor* z = nullptr;  // [latent, frames]
    for (std::size_t i = 0; i < m.codebooks.size(); ++i) {
        ggml_tensor* ids = ggml_new_tensor_1d(c, GGML_TYPE_I32, frames);
        ggml_set_input(ids);
        inputs.push_back(ids);
        ggml_tensor* e = ggml_get_rows(c, m.codebooks[i], ids);  // [dim, frames]
        // The sum over the codebooks is built by passing the running total as the residual of the
        // next projection; for the first codebook it is null.
        z = same_conv(c, m.out_projs[i], e, 1, z);                 // [latent, frames], summed
    }
    ggml_tensor* x = same_conv(c, m.dac_in, z, 1);
    for (const DacBlock& blk : m.blocks) {
        // The snake acts on the wide input, then the length grows by the stride while the channels
        // halve.
        x = conv_transpose(c, blk.up, codec::snake(c, x, blk.snake), blk.stride);
        for (const ResidualUnit& u : blk.units) {
            ggml_tensor* h = codec::snake(c, same_conv(c, u.c1, codec::snake(c, x, u.s1), u.dilation), u.s2);
            // The unit's input `x` goes in as the residual, so the second convolution and the
            // addition are a single operation.
            x = same_conv(c, u.c2, h, 1, x);
        }
    }
    x = codec::tanh_conv_to_mono(c, codec::snake(c, x, m.dac_snake), m.dac_out.w, m.dac_out.b);
    ggml_set_output(x);
    ggml_build_forward_expand(graph, x);
    if (auto r = m.allocate(graph); !r) return fail(std::move(r.error()));
    // The codes are stored codebook after codebook, so the input of codebook i starts at i *
    // frames.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        ggml_backend_tensor_set(inputs[i], codes.codes.data() + i * static_cast<std::size_t>(frames), 0,
                                static_cast<std::size_t>(frames) * sizeof(std::int32_t));
    ggml_backend_cpu_set_n_threads(m.backend.get(), threads);
    if (ggml_backend_graph_compute(m.backend.get(), graph) != GGML_STATUS_SUCCESS) return fail("codec compute failed");
    // The result is a single channel, so its innermost dimension is the number of samples.
    std::vector<float> out(static_cast<std::size_t>(x->ne[0]));
    ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
    return out;
}

}  // namespace quill::local_tts

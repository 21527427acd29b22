/*
 * Computes a 1-D convolution as a blocked matrix product and wraps it as a ggml graph node. conv
 * checks the shapes and builds the node over weights already laid out by pack_panels; when the
 * graph runs, conv_node describes the tensors as a ConvArrays on each thread and hands
 * convolve_tiles that thread's range of step tiles. There pack_columns gathers one depth block of
 * the input, and a tile kernel multiplies it with one weight panel after another, keeping partial
 * sums in the output between blocks. Threads share the inputs read-only and write separate output
 * steps, so they take no lock.
 */
#include "conv_gemm.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/panic.hpp"

// The tile kernels only keep vectors in registers; none crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quill::local_tts::codec {
namespace {

// Output tiles are k_panel_rows outputs by k_tile_cols steps; the depth is
// taken k_depth_block at a time, so that a weight panel's block (32 KiB)
// stays in the first-level cache while it meets k_chunk_tiles packed tiles
// of columns (a second-level cache's worth).
constexpr int k_tile_cols = k_tile_steps;
constexpr int k_depth_block = 256;
constexpr int k_chunk_tiles = 16;

// One tile: c[32 x 12] (= or +=) A[32 x kc] B[kc x 12], A packed a depth
// step's 32 rows together, B a depth step's 12 columns together, c column
// after column ldc apart. On the first depth block c starts from the bias
// (or zero); after the last, the residual is added.
struct TileArgs {
    const float* a;
    const float* b;
    int kc;
    float* c;
    std::int64_t ldc;
    // Both are true when the whole depth fits in one block. Otherwise c itself carries the partial
    // sum from one block to the next.
    bool first, last;
    const float* bias;      // 32 values or null
    const float* residual;  // laid out as c, or null
};

// The tile as sub-tiles of rows_v vectors of W lanes by cols columns, so
// that each instance keeps its sums in the registers its instruction set
// has (AVX-512: 2 x 12 of 16 lanes; AVX2: 2 x 6 of 8; the baseline: 2 x 4
// of 4).
typedef float Vec16 __attribute__((vector_size(16 * sizeof(float))));
typedef float Vec8 __attribute__((vector_size(8 * sizeof(float))));
typedef float Vec4 __attribute__((vector_size(4 * sizeof(float))));

// Must be inlined into its caller: the wrappers below carry the target attribute, and only code
// inlined into them is built for that instruction set. A separate copy would be compiled for the
// baseline.
template <class V, int rows_v, int cols>
[[gnu::always_inline]] inline void tile(const TileArgs& t) {
    constexpr int W = sizeof(V) / sizeof(float);
    static_assert(W > 1 && k_panel_rows % (W * rows_v) == 0 && k_tile_cols % cols == 0);
    // The sub-tiles cover the 32 x 12 tile without overlap: one for AVX-512, 2 x 2 of 16 x 6 for
    // AVX2, 4 x 3 of 8 x 4 for the baseline.
    for (int r0 = 0; r0 < k_panel_rows; r0 += W * rows_v)
        for (int j0 = 0; j0 < k_tile_cols; j0 += cols) {
            V acc[cols][rows_v];
#pragma GCC unroll 16
            for (int j = 0; j < cols; ++j)
#pragma GCC unroll 4
                for (int m = 0; m < rows_v; ++m) {
                    float* c = t.c + (j0 + j) * t.ldc + r0 + m * W;
                    // Loads and stores go through memcpy because the float arrays need not be
                    // aligned to the vector size, which a plain dereference of a V pointer would
                    // assume.
                    if (!t.first) std::memcpy(&acc[j][m], c, sizeof(V));
                    else if (t.bias) std::memcpy(&acc[j][m], t.bias + r0 + m * W, sizeof(V));
                    else acc[j][m] = V{};
                }
            const float* a = t.a + r0;
            const float* b = t.b + j0;
            for (int k = 0; k < t.kc; ++k) {
                V av[rows_v];
#pragma GCC unroll 4
                for (int m = 0; m < rows_v; ++m) std::memcpy(&av[m], a + m * W, sizeof(V));
#pragma GCC unroll 16
                for (int j = 0; j < cols; ++j)
#pragma GCC unroll 4
                    for (int m = 0; m < rows_v; ++m) acc[j][m] += av[m] * b[j];  // b[j] broadcast
                // Steps over a full panel row and a full tile column set, not just the part this
                // sub-tile used, since the packing interleaves the whole tile's values at each
                // depth step.
                a += k_panel_rows;
                b += k_tile_cols;
            }
#pragma GCC unroll 16
            for (int j = 0; j < cols; ++j)
#pragma GCC unroll 4
                for (int m = 0; m < rows_v; ++m) {
                    float* c = t.c + (j0 + j) * t.ldc + r0 + m * W;
                    if (t.last && t.residual) {
                        V r;
                        std::memcpy(&r, t.residual + (j0 + j) * t.ldc + r0 + m * W, sizeof(V));
                        acc[j][m] += r;
                    }
                    std::memcpy(c, &acc[j][m], sizeof(V));
                }
        }
}

#if defined(__x86_64__)
__attribute__((target("arch=x86-64-v4"))) void tile_avx512(const TileArgs& t) { tile<Vec16, 2, 12>(t); }
__attribute__((target("arch=x86-64-v3"))) void tile_avx2(const TileArgs& t) { tile<Vec8, 2, 6>(t); }
#endif
void tile_portable(const TileArgs& t) { tile<Vec4, 2, 4>(t); }

using TileFn = void (*)(const TileArgs&);
// Does not test the processor: the caller must pass a kernel for which runs_here holds, or the
// tile would execute instructions the processor lacks.
TileFn tile_for(ConvKernel kernel) {
#if defined(__x86_64__)
    if (kernel == ConvKernel::avx512) return tile_avx512;
    if (kernel == ConvKernel::avx2) return tile_avx2;
#endif
    return tile_portable;
}

// Packs columns [t0, t0 + tiles * 12) x depth [k0, k0 + kc) of the window
// over x into `to`: tile after tile, a depth step's 12 values together;
// zeros past the output or where the window leaves x.
void pack_columns(const ConvArrays& s, std::int64_t out_len, std::int64_t t0, int tiles, std::int64_t k0, int kc,
                  float* to) {
    for (int p = 0; p < tiles; ++p) {
        // Tiles lie kc depth steps apart, not k_depth_block, so a short last block is packed
        // densely. convolve_tiles finds tile q with the same kc.
        float* tile = to + static_cast<std::size_t>(p) * kc * k_tile_cols;
        for (int j = 0; j < k_tile_cols; ++j) {
            const std::int64_t t = t0 + p * k_tile_cols + j;
            std::int64_t k = k0;
            // A depth block may begin or end inside a tap. With 3 channels and k0 = 256, the first
            // run starts at tap 85, channel 1, and takes 2 values; the following runs start at
            // channel 0.
            while (k < k0 + kc) {
                // One tap's run of channels.
                const std::int64_t tap = k / s.channels, c0 = k % s.channels;
                const std::int64_t run = std::min(s.channels - c0, k0 + kc - k);
                const std::int64_t source = t - s.pad + tap * s.dilation;
                float* out = tile + (k - k0) * k_tile_cols + j;
                // The zeros must be written out, because the buffer still holds values from an
                // earlier block.
                if (t >= out_len || source < 0 || source >= s.length) {
                    for (std::int64_t i = 0; i < run; ++i) out[i * k_tile_cols] = 0.0f;
                } else {
                    const float* in = s.x + source * s.x_stride + c0;
                    for (std::int64_t i = 0; i < run; ++i) out[i * k_tile_cols] = in[i];
                }
                k += run;
            }
        }
    }
}

void conv_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    ConvArrays a;
    a.x = static_cast<const float*>(x->data);
    a.channels = x->ne[0];
    a.length = x->ne[1];
    a.x_stride = x->nb[1] / static_cast<std::int64_t>(sizeof(float));
    a.weights = static_cast<const float*>(dst->src[1]->data);
    a.rows = dst->ne[0];
    const std::int64_t panels = (a.rows + k_panel_rows - 1) / k_panel_rows;
    // The node does not store the tap count, so it is recovered from the packed size: panels * 32
    // * taps * channels floats, padding rows included.
    a.taps = static_cast<int>(ggml_nelements(dst->src[1]) / (panels * k_panel_rows) / a.channels);
    a.dilation = static_cast<int>(reinterpret_cast<std::intptr_t>(userdata));
    // Solves output_length for pad. With length 100, 7 taps, dilation 3 and 100 output steps, (100
    // - 100 + 18) / 2 gives 9. The division is exact because conv derived the output length from
    // the same formula.
    a.pad = static_cast<int>((dst->ne[1] - a.length + static_cast<std::int64_t>(a.taps - 1) * a.dilation) / 2);
    a.bias = dst->src[2] ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    a.residual = dst->src[3] ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    a.out = static_cast<float*>(dst->data);
    a.out_stride = dst->nb[1] / static_cast<std::int64_t>(sizeof(float));
    // Detected once per process; initialization of a function-local static is thread-safe, so the
    // graph's threads may arrive here together.
    static const ConvKernel kernel = best_kernel();
    const std::int64_t tiles = step_tiles(a);
    // Neighbouring threads compute the same boundary, so the ranges meet without gap or overlap:
    // 10 tiles on 4 threads split as 0-2, 2-5, 5-7, 7-10, ends excluded. With more threads than
    // tiles some ranges are empty, and convolve_tiles returns at once.
    convolve_tiles(a, tiles * ith / nth, tiles * (ith + 1) / nth, kernel);
}

void require(bool ok, const char* what) {
    if (!ok) panic(std::string("codec convolution: ") + what);
}
bool dense_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t); }

}  // namespace

bool runs_here(ConvKernel kernel) {
#if defined(__x86_64__)
    __builtin_cpu_init();  // this may run among the static constructors
    const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
    switch (kernel) {
        case ConvKernel::avx512:
            return v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
        case ConvKernel::avx2: return v3;
        case ConvKernel::portable: return true;
    }
    return false;
#else
    return kernel == ConvKernel::portable;
#endif
}

ConvKernel best_kernel() {
    for (ConvKernel k : {ConvKernel::avx512, ConvKernel::avx2})
        if (runs_here(k)) return k;
    return ConvKernel::portable;
}

std::int64_t output_length(const ConvArrays& a) {
    return a.length + 2 * static_cast<std::int64_t>(a.pad) - static_cast<std::int64_t>(a.taps - 1) * a.dilation;
}

// Rounds up: 100 output steps make 9 tiles, the last holding 4 steps.
std::int64_t step_tiles(const ConvArrays& a) { return (output_length(a) + k_tile_cols - 1) / k_tile_cols; }

void convolve_tiles(const ConvArrays& a, std::int64_t first_tile, std::int64_t end_tile, ConvKernel kernel) {
    if (first_tile >= end_tile) return;
    const TileFn run_tile = tile_for(kernel);
    const std::int64_t out_len = output_length(a);
    const std::int64_t depth = static_cast<std::int64_t>(a.taps) * a.channels;
    const std::int64_t panels = (a.rows + k_panel_rows - 1) / k_panel_rows;
    const std::int64_t ldc = a.out_stride;
    // Kept per thread so that later calls reuse the allocation, 192 KiB of floats. Nothing in it
    // outlives a depth block.
    thread_local std::vector<float> packed;
    packed.resize(static_cast<std::size_t>(k_chunk_tiles) * k_depth_block * k_tile_cols);
    // Edge tiles (the last rows of a panel, the last steps) go through
    // these whole tiles and back.
    float edge[k_tile_cols * k_panel_rows] = {};
    float edge_residual[k_tile_cols * k_panel_rows] = {};

    for (std::int64_t c0 = first_tile; c0 < end_tile; c0 += k_chunk_tiles) {
        const int tiles = static_cast<int>(std::min<std::int64_t>(k_chunk_tiles, end_tile - c0));
        // Depth is the outer loop and panels the inner one, so columns packed once serve each
        // panel. A depth of 600 is taken as 256, 256 and 88; the blocks must run in this order,
        // since the first initializes the output and the last adds the residual.
        for (std::int64_t k0 = 0; k0 < depth; k0 += k_depth_block) {
            const int kc = static_cast<int>(std::min<std::int64_t>(k_depth_block, depth - k0));
            pack_columns(a, out_len, c0 * k_tile_cols, tiles, k0, kc, packed.data());
            const bool first = k0 == 0, last = k0 + kc == depth;
            for (std::int64_t p = 0; p < panels; ++p) {
                const float* w = a.weights + (static_cast<std::size_t>(p) * depth + k0) * k_panel_rows;
                const std::int64_t r0 = p * k_panel_rows;
                const int rows = static_cast<int>(std::min<std::int64_t>(k_panel_rows, a.rows - r0));
                for (int q = 0; q < tiles; ++q) {
                    const std::int64_t t0 = (c0 + q) * k_tile_cols;
                    const int cols = static_cast<int>(std::min<std::int64_t>(k_tile_cols, out_len - t0));
                    const float* b = packed.data() + static_cast<std::size_t>(q) * kc * k_tile_cols;
                    // The residual is addressed with the output's stride, so both must have the
                    // same layout.
                    TileArgs args{w, b, kc, a.out + t0 * ldc + r0, ldc, first, last, a.bias ? a.bias + r0 : nullptr,
                                  a.residual ? a.residual + t0 * ldc + r0 : nullptr};
                    // A kernel writes 32 rows by 12 columns regardless. Run directly on a partial
                    // tile, it would spill into the next step's rows or past the end of the
                    // output.
                    if (rows == k_panel_rows && cols == k_tile_cols) {
                        run_tile(args);
                        continue;
                    }
                    // Copy the valid part in, compute the whole tile, copy it out.
                    float edge_bias[k_panel_rows] = {};
                    for (int j = 0; j < cols; ++j) {
                        // Later blocks must resume from the sums stored so far. The unused part of
                        // edge may hold leftovers from another tile; it is computed along but
                        // never copied out.
                        if (!first) std::memcpy(edge + j * k_panel_rows, args.c + j * ldc, rows * sizeof(float));
                        if (last && a.residual)
                            std::memcpy(edge_residual + j * k_panel_rows, args.residual + j * ldc, rows * sizeof(float));
                    }
                    if (a.bias) std::memcpy(edge_bias, args.bias, rows * sizeof(float));
                    TileArgs inner{w, b, kc, edge, k_panel_rows, first, last, a.bias ? edge_bias : nullptr,
                                   a.residual ? edge_residual : nullptr};
                    run_tile(inner);
                    for (int j = 0; j < cols; ++j) std::memcpy(args.c + j * ldc, edge + j * k_panel_rows, rows * sizeof(float));
                }
            }
        }
    }
}

// Rows round up to whole panels: 40 rows at depth 21 take 64 * 21 = 1344 floats.
std::size_t packed_size(std::size_t rows, std::size_t depth) {
    return (rows + k_panel_rows - 1) / k_panel_rows * k_panel_rows * depth;
}

std::vector<float> pack_panels(std::span<const float> weights, std::size_t rows, std::size_t depth) {
    std::vector<float> out(packed_size(rows, depth), 0.0f);
    // Row 33 lands in panel 1, lane 1, so its value at depth k goes to (depth + k) * 32 + 1. Lanes
    // past the last row keep their zeros, which lets the kernels read whole panels.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t k = 0; k < depth; ++k)
            out[((r / k_panel_rows) * depth + k) * k_panel_rows + r % k_panel_rows] = weights[r * depth + k];
    return out;
}

// Checks at graph-building time what conv_node later relies on without checking, such as
// contiguous floats and matching sizes; a mismatch ends in panic rather than an error value.
ggml_tensor* conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* packed_weights, std::int64_t rows, int taps,
                  int dilation, int pad, ggml_tensor* bias, ggml_tensor* residual) {
    require(dense_f32(x) && ggml_n_dims(x) <= 2, "input that is not [C, L]");
    require(taps >= 1 && dilation >= 1 && pad >= 0 && rows >= 1, "a bad window");
    const std::int64_t depth = taps * x->ne[0];
    require(dense_f32(packed_weights) &&
                ggml_nelements(packed_weights) == static_cast<std::int64_t>(packed_size(static_cast<std::size_t>(rows),
                                                                                        static_cast<std::size_t>(depth))),
            "weights that are not packed for this shape");
    const std::int64_t out_len = x->ne[1] + 2 * static_cast<std::int64_t>(pad) - static_cast<std::int64_t>(taps - 1) * dilation;
    require(out_len >= 1, "a window longer than its padded input");
    require(!bias || (dense_f32(bias) && ggml_nelements(bias) == rows), "a bias of other rows");
    require(!residual || (dense_f32(residual) && residual->ne[0] == rows && residual->ne[1] == out_len &&
                          ggml_nelements(residual) == rows * out_len),
            "a residual of another shape");
    // The positions are fixed, as conv_node reads src[0] to src[3] by index; an absent bias or
    // residual stays as a null entry.
    ggml_tensor* args[] = {x, packed_weights, bias, residual};
    // The dilation travels as the value of the user-data pointer itself, so there is no allocation
    // to own or to keep alive until the graph runs.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, rows, out_len, 1, 1, args, 4, conv_node, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(static_cast<std::intptr_t>(dilation)));
}

}  // namespace quill::local_tts::codec

#include "field_kernel_run.hpp"

#include <ggml.h>

#include <algorithm>
#include <atomic>

#include "core/compute_threads.hpp"
#include "cpu_features.hpp"

namespace quill::local_mesh {
namespace {

using field_kernel::k_layers;
using field_kernel::k_pad;

// Points a thread takes from the shared count at a time: small enough that
// the threads finish together, large enough that they seldom meet.
constexpr std::size_t k_points_per_take = field_kernel::k_tile * 8;

// The decoder's weights as the kernels read them: per layer, for each
// input its outputs' weights in a row padded with zeros to `stride`.
struct PackedDecoder {
    std::vector<float> floats;
    field_kernel::Plan plan;
};

std::uint32_t padded(std::int64_t n) {
    return static_cast<std::uint32_t>((n + k_pad - 1) / k_pad * k_pad);
}

PackedDecoder pack(const DecoderLayers& layers, const PlaneTables& planes) {
    PackedDecoder d;
    std::size_t total = 0;
    for (const auto& [w, b] : layers) total += (static_cast<std::size_t>(w->ne[0]) + 1) * padded(w->ne[1]);
    d.floats.assign(total, 0.0f);
    std::size_t at = 0;
    for (std::size_t l = 0; l < k_layers; ++l) {
        const ggml_tensor* w = layers[l].first;
        const ggml_tensor* b = layers[l].second;
        const auto inputs = static_cast<std::size_t>(w->ne[0]), outputs = static_cast<std::size_t>(w->ne[1]);
        const std::uint32_t stride = padded(w->ne[1]);
        float* packed = d.floats.data() + at;
        const auto* src = static_cast<const float*>(w->data);
        for (std::size_t o = 0; o < outputs; ++o)
            for (std::size_t k = 0; k < inputs; ++k) packed[k * stride + o] = src[o * inputs + k];
        float* bias = packed + inputs * stride;
        const auto* bias_src = static_cast<const float*>(b->data);
        for (std::size_t o = 0; o < outputs; ++o) bias[o] = bias_src[o];
        d.plan.layers[l] = {packed, bias, static_cast<std::uint32_t>(inputs), static_cast<std::uint32_t>(outputs), stride};
        d.plan.widest = std::max(d.plan.widest, stride);
        at += (inputs + 1) * stride;
    }
    for (std::size_t p = 0; p < 3; ++p) d.plan.planes[p] = planes[p].data();
    return d;
}

// What the threads share: the plan, the points and their outputs, and the
// next point no thread has taken.
struct FieldJob {
    const field_kernel::Plan* plan;
    field_kernel::Kernel kernel;
    std::span<const float> points;  // N x 3
    float* density;
    float* colour;
    float* scratch;
    std::size_t scratch_per_thread;
    int threads;
    std::atomic<std::size_t> next{0};
};

void run_job(ggml_tensor*, int ith, int, void* userdata) {
    auto& job = *static_cast<FieldJob*>(userdata);
    // ggml starts as many workers as the backend was given, the count this
    // job's scratch was sized for; any beyond it leave the work to the rest.
    if (ith >= job.threads) return;
    float* scratch = job.scratch + static_cast<std::size_t>(ith) * job.scratch_per_thread;
    const std::size_t n = job.points.size() / 3;
    for (;;) {
        const std::size_t start = job.next.fetch_add(k_points_per_take, std::memory_order_relaxed);
        if (start >= n) return;
        const std::size_t count = std::min(k_points_per_take, n - start);
        job.kernel(*job.plan, job.points.data() + start * 3, count, job.density + start, job.colour + start * 3,
                   scratch);
    }
}

}  // namespace

std::size_t field_kernel::scratch_floats(const Plan& plan) {
    return k_tile * (k_features + 2 * std::size_t{plan.widest}) + k_pad;
}

field_kernel::Kernel fused_kernel(FieldPath path) {
    const bool avx512 = cpu_has_avx512(), avx2 = cpu_has_avx2();
    switch (path) {
        case FieldPath::fastest: return avx512 ? field_kernel::run_avx512 : avx2 ? field_kernel::run_avx2 : nullptr;
        case FieldPath::avx512: return avx512 ? field_kernel::run_avx512 : nullptr;
        case FieldPath::avx2: return avx2 ? field_kernel::run_avx2 : nullptr;
        case FieldPath::graph: return nullptr;
    }
    return nullptr;
}

bool fits_fused_kernel(const DecoderLayers& layers) {
    if (layers.size() != k_layers) return false;
    for (const auto& [w, b] : layers)
        if (w->ne[1] > field_kernel::k_max_width || w->ne[0] > field_kernel::k_max_width) return false;
    return true;
}

Result<FieldValues> decode_by_kernel(const DecoderLayers& layers, const PlaneTables& planes,
                                     std::span<const float> points, field_kernel::Kernel kernel,
                                     ComputeWorkspace& workspace) {
    const PackedDecoder decoder = pack(layers, planes);
    const std::size_t n = points.size() / 3;
    FieldValues v;
    v.density.resize(n);
    v.colour.resize(n * 3);
    const int threads = std::max(1, compute_threads());
    const std::size_t per_thread = field_kernel::scratch_floats(decoder.plan);
    std::vector<float> scratch(per_thread * static_cast<std::size_t>(threads));
    FieldJob job{&decoder.plan, kernel, points, v.density.data(), v.colour.data(), scratch.data(), per_thread, threads};
    GraphRun g(workspace);
    ggml_tensor* node = ggml_custom_4d(g.ctx(), GGML_TYPE_F32, 1, 1, 1, 1, nullptr, 0, run_job, GGML_N_TASKS_MAX, &job);
    if (auto s = g.compute(node); !s) return fail(std::move(s.error()));
    return v;
}

}  // namespace quill::local_mesh

/*
 * Describes a computation as ggml tensors without data, then plans their memory, fills the inputs
 * and runs it on the CPU. Callers make inputs, chain operations on ctx() and pass the last tensor
 * to compute(), after which read() copies values out. Backend and allocator sit in a workspace
 * that outlives the single graph, so a result has to be read before another graph computes in the
 * same workspace and reuses its memory.
 */
#include "ggml_graph.hpp"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "core/compute_threads.hpp"

namespace quill::local_mesh {
namespace {

constexpr std::size_t k_max_nodes = 8192;

}  // namespace

void prefer_huge_pages(ggml_backend_buffer* buffer) {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto base = reinterpret_cast<std::uintptr_t>(ggml_backend_buffer_get_base(buffer));
    // Rounds the start up and the end down, so only whole huge pages inside the buffer are
    // advised: a base at 3 MiB with 6 MiB gives 4 to 8 MiB. A buffer that holds no whole page
    // leaves end at or below first and is skipped.
    const std::uintptr_t first = (base + huge - 1) / huge * huge;
    const std::uintptr_t end = (base + ggml_backend_buffer_get_size(buffer)) / huge * huge;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

ComputeWorkspace::~ComputeWorkspace() {
    if (allocator_) ggml_gallocr_free(static_cast<ggml_gallocr_t>(allocator_));
    if (backend_) ggml_backend_free(static_cast<ggml_backend_t>(backend_));
}

GraphRun::GraphRun() : own_(std::make_unique<ComputeWorkspace>()), workspace_(own_.get()) { make_context(); }

GraphRun::GraphRun(ComputeWorkspace& workspace) : workspace_(&workspace) { make_context(); }

void GraphRun::make_context() {
    // Room for tensor headers and the graph only; the last argument (no_alloc) leaves data
    // pointers null until compute() plans memory.
    ggml_init_params params{ggml_tensor_overhead() * k_max_nodes + ggml_graph_overhead_custom(k_max_nodes, false),
                            nullptr, true};
    ctx_ = ggml_init(params);
}

GraphRun::~GraphRun() {
    if (ctx_) ggml_free(ctx_);
}

ggml_tensor* GraphRun::input(std::span<const float> data, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                             std::int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    inputs_.push_back({t, data.data(), data.size_bytes()});
    return t;
}

ggml_tensor* GraphRun::input_i32(std::span<const std::int32_t> data, std::int64_t ne0) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, ne0);
    ggml_set_input(t);
    inputs_.push_back({t, data.data(), data.size_bytes()});
    return t;
}

Status GraphRun::compute(ggml_tensor* out) {
    if (!ctx_) return fail("could not make a compute context");
    // Keeps the allocator from handing this tensor's memory to another node, so read() finds it
    // intact.
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx_, k_max_nodes, false);
    ggml_build_forward_expand(graph, out);
    ComputeWorkspace& w = *workspace_;
    if (!w.backend_) w.backend_ = ggml_backend_cpu_init();
    if (!w.backend_) return fail("could not start the CPU backend");
    ggml_backend_cpu_set_n_threads(static_cast<ggml_backend_t>(w.backend_), compute_threads());
    if (!w.allocator_) w.allocator_ = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    if (!ggml_gallocr_alloc_graph(static_cast<ggml_gallocr_t>(w.allocator_), graph))
        return fail("not enough memory for the 3D network's working tensors");
    // Before the inputs and the graph first touch a newly grown buffer.
    if (out->buffer && (ggml_backend_buffer_get_base(out->buffer) != w.advised_base_ ||
                        ggml_backend_buffer_get_size(out->buffer) != w.advised_bytes_)) {
        prefer_huge_pages(out->buffer);
        w.advised_base_ = ggml_backend_buffer_get_base(out->buffer);
        w.advised_bytes_ = ggml_backend_buffer_get_size(out->buffer);
    }
    // Inputs have an address only after the allocation above, and only if `out` depends on them.
    for (const Input& in : inputs_) {
        if (in.bytes != ggml_nbytes(in.tensor)) return fail("an input does not match its tensor's size");
        std::memcpy(in.tensor->data, in.data, in.bytes);
    }
    if (ggml_backend_graph_compute(static_cast<ggml_backend_t>(w.backend_), graph) != GGML_STATUS_SUCCESS)
        return fail("the 3D network's computation failed");
    return {};
}

// Copies raw bytes, so the tensor must be contiguous 32-bit floats.
std::vector<float> GraphRun::read(const ggml_tensor* t) {
    std::vector<float> out(static_cast<std::size_t>(ggml_nelements(t)));
    std::memcpy(out.data(), t->data, out.size() * sizeof(float));
    return out;
}

}  // namespace quill::local_mesh

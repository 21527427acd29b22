/*
 * Loads a network's weights into one ggml CPU buffer and runs compute graphs over them.
 * NetworkWeights::load checks the stored tensors against an expected list of names and shapes
 * before it allocates or copies anything, so a mismatch costs no large read. GraphRunner::run then
 * takes a build callback that wires those weights into a graph, fills the inputs, computes and
 * returns the output as floats. The runner keeps its backend and graph allocator between runs,
 * while the graph itself is rebuilt on each one.
 */
#include "local_image/network_weights.hpp"

#include <algorithm>
#include <stdexcept>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace quill::local_image {
namespace {

// Limits both the tensor headers a build may create in its context and the nodes of the graph, so
// a larger network needs it raised.
constexpr std::size_t k_graph_nodes = 32768;

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// About 4 MiB of floats per read while narrowing to 16 bits.
constexpr std::size_t k_narrow_step = std::size_t{1} << 20;

// The stored tensor into `t`, a host tensor of its element count in 32- or
// 16-bit floats, read with pread (read_f32, read_bytes) rather than
// through the file's mapping: a copy from the mapping faults its pages in
// one at a time, and they stay counted in our resident memory beside the
// copy until the file closes, which doubled the peak of a load; and a file
// cut short since it was opened fails the load instead of faulting.
Status copy_weight(const ml::SafetensorsFile& file, const ml::TensorInfo& info, ggml_tensor* t) {
    const auto count = static_cast<std::size_t>(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) return file.read_f32(info, 0, std::span(static_cast<float*>(t->data), count));
    // Halves stored as halves are the tensor's bytes as they are: read
    // straight into it, exact (NaN payloads too) and with no widening.
    if (t->type == GGML_TYPE_F16 && info.dtype == ml::Dtype::F16)
        return file.read_bytes(info, 0, std::span(static_cast<std::uint8_t*>(t->data), count * sizeof(ggml_fp16_t)));
    if (t->type != GGML_TYPE_F16) return ml::copy_to_ggml(file, info, t);
    // The scratch buffer is reused for each slice: 2,500,000 elements are read as 1,048,576,
    // 1,048,576 and 402,848 floats, each narrowed before the next read.
    std::vector<float> wide(std::min(count, k_narrow_step));
    auto* out = static_cast<ggml_fp16_t*>(t->data);
    for (std::size_t at = 0; at < count; at += wide.size()) {
        const std::size_t n = std::min(wide.size(), count - at);
        if (auto read = file.read_f32(info, at, std::span(wide.data(), n)); !read) return read;
        ggml_fp32_to_fp16_row(wide.data(), out + at, static_cast<std::int64_t>(n));
    }
    return {};
}

}  // namespace

struct NetworkWeights::Impl {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::map<std::string, ggml_tensor*, std::less<>> tensors;
    ~Impl() {
        // The tensor pointers in the map point into ctx and their data into buffer, so both must
        // live exactly as long as this object.
        if (buffer) ggml_backend_buffer_free(buffer);
        if (ctx) ggml_free(ctx);
    }
};

NetworkWeights::NetworkWeights(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr must be able to destroy it. A
// moved-from object has no Impl and must not be queried.
NetworkWeights::NetworkWeights(NetworkWeights&&) noexcept = default;
NetworkWeights& NetworkWeights::operator=(NetworkWeights&&) noexcept = default;
NetworkWeights::~NetworkWeights() = default;

Result<NetworkWeights> NetworkWeights::load(const ml::SafetensorsFile& file, const std::vector<TensorShape>& expected,
                                            WeightPrecision precision) {
    auto impl = std::make_unique<Impl>();
    // The last argument turns allocation off: the context holds tensor headers alone, and their
    // data pointers stay null until the buffer is made below.
    ggml_init_params params{ggml_tensor_overhead() * (expected.size() + 1), nullptr, true};
    impl->ctx = ggml_init(params);
    if (!impl->ctx) return fail("ggml could not make a context");
    std::vector<std::pair<const ml::TensorInfo*, ggml_tensor*>> copies;
    for (const TensorShape& t : expected) {
        const ml::TensorInfo* info = file.find(t.name);
        // The current name wins; the older names are tried in list order only when it is absent.
        for (std::size_t i = 0; !info && i < t.older_names.size(); ++i) info = file.find(t.older_names[i]);
        if (!info) return fail("missing tensor " + t.name);
        std::vector<std::int64_t> stored(info->shape.begin(), info->shape.end());
        if (stored != t.shape)
            return fail("tensor " + info->name + " has shape " + shape_text(stored) + ", expected " + shape_text(t.shape));
        const bool matrix = t.shape.size() >= 2;
        // Vectors such as biases and norm scales stay in 32 bits even at f16 precision.
        const ggml_type type = precision == WeightPrecision::f16 && matrix ? GGML_TYPE_F16 : GGML_TYPE_F32;
        std::int64_t ne[4] = {1, 1, 1, 1};
        // ggml lists the fastest-varying dimension first, the reverse of the stored order: {4,
        // 320, 3, 3} becomes ne {3, 3, 320, 4}. Unused dimensions stay 1.
        for (std::size_t i = 0; i < t.shape.size(); ++i) ne[i] = t.shape[t.shape.size() - 1 - i];
        ggml_tensor* tensor = ggml_new_tensor(impl->ctx, type, static_cast<int>(std::max<std::size_t>(1, t.shape.size())), ne);
        ggml_set_name(tensor, t.name.substr(0, GGML_MAX_NAME - 1).c_str());
        // Lookups go through this map, which keeps the full name; the name set on the ggml tensor
        // may be cut short.
        impl->tensors.emplace(t.name, tensor);
        copies.emplace_back(info, tensor);
    }
    impl->buffer = ggml_backend_alloc_ctx_tensors_from_buft(impl->ctx, ggml_backend_cpu_buffer_type());
    // An empty list gives no buffer without that being a failure, and bytes() then reports 0.
    if (!impl->buffer && !expected.empty()) return fail("out of memory for the weights");
    for (const auto& [info, tensor] : copies)
        if (auto copied = copy_weight(file, *info, tensor); !copied)
            return fail(info->name + ": " + copied.error());
    return NetworkWeights(std::move(impl));
}

ggml_tensor* NetworkWeights::operator[](std::string_view name) const {
    auto it = impl_->tensors.find(name);
    // A missing name means that the graph and the expected list disagree, so this throws instead
    // of returning null into a graph.
    if (it == impl_->tensors.end()) throw std::logic_error("the network reads an unlisted tensor " + std::string(name));
    return it->second;
}

bool NetworkWeights::has(std::string_view name) const { return impl_->tensors.contains(name); }

std::uint64_t NetworkWeights::bytes() const {
    return impl_->buffer ? ggml_backend_buffer_get_size(impl_->buffer) : 0;
}

struct GraphRunner::Impl {
    ggml_backend_t backend = nullptr;
    ggml_gallocr_t allocator = nullptr;
    ~Impl() {
        if (allocator) ggml_gallocr_free(allocator);
        if (backend) ggml_backend_free(backend);
    }
};

GraphRunner::GraphRunner() : impl_(std::make_unique<Impl>()) {
    impl_->backend = ggml_backend_cpu_init();
    impl_->allocator = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
}

// Gives back the compute buffer, which otherwise stays allocated at the size past graphs needed.
// The fresh allocator acquires memory again at the next run.
void GraphRunner::release() {
    if (impl_->allocator) ggml_gallocr_free(impl_->allocator);
    impl_->allocator = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
}

std::uint64_t GraphRunner::buffer_bytes() const {
    return impl_->allocator ? ggml_gallocr_get_buffer_size(impl_->allocator, 0) : 0;
}

GraphRunner::GraphRunner(GraphRunner&&) noexcept = default;
GraphRunner& GraphRunner::operator=(GraphRunner&&) noexcept = default;
GraphRunner::~GraphRunner() = default;

Result<std::vector<float>> GraphRunner::run(const Build& build, int threads) {
    if (!impl_->backend || !impl_->allocator) return fail("ggml has no CPU backend");
    ggml_init_params params{ggml_tensor_overhead() * k_graph_nodes + ggml_graph_overhead_custom(k_graph_nodes, false),
                            nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), &ggml_free);
    if (!ctx) return fail("ggml could not make a context");
    std::vector<GraphInput> inputs;
    ggml_tensor* out = build(ctx.get(), inputs);
    // The marks must be set before allocation: they keep the allocator from reusing the input
    // memory too early or the output memory at all.
    for (auto& in : inputs) ggml_set_input(in.tensor);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), k_graph_nodes, false);
    ggml_build_forward_expand(graph, out);
    if (!ggml_gallocr_alloc_graph(impl_->allocator, graph)) return fail("out of memory for the graph");
    // Inputs can be filled only now, since their tensors had no memory until the graph was
    // allocated. I32 tensors take ids and others take values, so an input must be I32 or F32.
    for (const auto& in : inputs) {
        const bool ids = in.tensor->type == GGML_TYPE_I32;
        const std::size_t count = ids ? in.ids.size() : in.values.size();
        if (static_cast<std::size_t>(ggml_nelements(in.tensor)) != count) return fail("graph input of the wrong size");
        const void* data = ids ? static_cast<const void*>(in.ids.data()) : static_cast<const void*>(in.values.data());
        ggml_backend_tensor_set(in.tensor, data, 0, ggml_nbytes(in.tensor));
    }
    ggml_backend_cpu_set_n_threads(impl_->backend, threads);
    if (ggml_backend_graph_compute(impl_->backend, graph) != GGML_STATUS_SUCCESS) return fail("graph compute failed");
    // The output is read as 32-bit floats, so the build callback must return an F32 tensor.
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, values.data(), 0, values.size() * sizeof(float));
    return values;
}

}  // namespace quill::local_image

// One ggml computation: a context for the graph's tensors (no data of its
// own), inputs copied in from host floats once the graph's memory is
// planned, the graph run on the CPU backend and outputs copied out. The
// graph allocator reuses memory between nodes whose lifetimes do not
// overlap, so a layer's peak is its largest live set, not the sum.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"

struct ggml_backend_buffer;
struct ggml_context;
struct ggml_tensor;

namespace quill::local_mesh {

// Asks for a buffer's memory in 2 MiB pages where the kernel offers them
// for the asking: filling gigabytes of fresh 4 KiB pages costs a fault
// each, and on a virtual machine the faults cost more than the writing.
// Only advice: where no huge pages are given the buffer works as it is.
void prefer_huge_pages(ggml_backend_buffer* buffer);

// The CPU backend and the graph allocator's buffer, kept between graphs so
// a run's layers and field chunks reuse one block of working memory instead
// of faulting in a fresh one each time.
class ComputeWorkspace {
public:
    ComputeWorkspace() = default;
    ~ComputeWorkspace();
    ComputeWorkspace(const ComputeWorkspace&) = delete;
    ComputeWorkspace& operator=(const ComputeWorkspace&) = delete;

private:
    friend class GraphRun;
    void* allocator_ = nullptr;
    void* backend_ = nullptr;
    // The memory of the allocator's buffer last given prefer_huge_pages.
    const void* advised_base_ = nullptr;
    std::size_t advised_bytes_ = 0;
};

class GraphRun {
public:
    // A graph of its own workspace, or one that borrows `workspace`.
    GraphRun();
    explicit GraphRun(ComputeWorkspace& workspace);
    ~GraphRun();
    GraphRun(const GraphRun&) = delete;
    GraphRun& operator=(const GraphRun&) = delete;

    ggml_context* ctx() const { return ctx_; }
    // A float input of ggml shape ne0 x ne1 x ne2 x ne3 (ne0 innermost);
    // `data` must outlive compute().
    ggml_tensor* input(std::span<const float> data, std::int64_t ne0, std::int64_t ne1 = 1, std::int64_t ne2 = 1,
                       std::int64_t ne3 = 1);
    ggml_tensor* input_i32(std::span<const std::int32_t> data, std::int64_t ne0);
    // Plans memory for the graph ending at `out`, copies the inputs and runs it.
    Status compute(ggml_tensor* out);
    // A computed tensor's values in ggml order.
    static std::vector<float> read(const ggml_tensor* t);

private:
    void make_context();
    struct Input {
        ggml_tensor* tensor;
        const void* data;
        std::size_t bytes;
    };
    ggml_context* ctx_ = nullptr;
    std::vector<Input> inputs_;
    std::unique_ptr<ComputeWorkspace> own_;
    ComputeWorkspace* workspace_;
};

}  // namespace quill::local_mesh

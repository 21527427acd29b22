// A network's weights from one safetensors file in a ggml CPU buffer, under
// their published names, checked against the shapes the network expects;
// and the runner that computes the network's graphs on the CPU backend.
//
// Weights are read by any number of graphs; a GraphRunner is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ml/safetensors.hpp"

struct ggml_context;
struct ggml_tensor;

namespace quill::local_image {

// One tensor a network reads: its published name and its shape, outermost
// dimension first (as stored). Some weights were published under other
// names by earlier releases of the same model; a file that lacks `name` is
// read under the first of `older_names` it holds, with the same shape.
struct TensorShape {
    std::string name;
    std::vector<std::int64_t> shape;
    std::vector<std::string> older_names{};
};

// How a network keeps its weights: everything in 32-bit floats, or the
// matrices and convolution kernels in 16-bit floats (biases and norms stay
// 32-bit).
enum class WeightPrecision { f32, f16 };

class NetworkWeights {
public:
    // Every expected tensor must be in the file, under its name or an older
    // one, with its shape ("missing tensor " and the current name /
    // "tensor ... has shape ..." with the name found); others are ignored.
    // The network reads each under its current name.
    static Result<NetworkWeights> load(const ml::SafetensorsFile& file, const std::vector<TensorShape>& expected,
                                       WeightPrecision precision);
    NetworkWeights(NetworkWeights&&) noexcept;
    NetworkWeights& operator=(NetworkWeights&&) noexcept;
    ~NetworkWeights();

    // The tensor of `name`; it was checked at load, so a name the network
    // did not list is a programming error (it throws).
    ggml_tensor* operator[](std::string_view name) const;
    // Whether the network listed and loaded `name`.
    bool has(std::string_view name) const;
    std::uint64_t bytes() const;

private:
    struct Impl;
    explicit NetworkWeights(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// An input of a graph: a tensor made in the graph's context, and the values
// copied into it once the graph is allocated.
struct GraphInput {
    ggml_tensor* tensor;
    std::span<const float> values;       // for an F32 tensor
    std::span<const std::int32_t> ids;   // for an I32 tensor
};

class GraphRunner {
public:
    GraphRunner();
    GraphRunner(GraphRunner&&) noexcept;
    GraphRunner& operator=(GraphRunner&&) noexcept;
    ~GraphRunner();

    // Builds a graph with `build` (which makes its inputs in the context,
    // lists them, and returns the output), computes it with `threads`
    // threads and gives the output's values.
    using Build = std::function<ggml_tensor*(ggml_context*, std::vector<GraphInput>&)>;
    Result<std::vector<float>> run(const Build& build, int threads);

    // The compute buffer, sized for the largest graph run so far, is kept
    // between runs (a generation's steps reuse it); release frees it, so an
    // idle engine holds only its weights, the memory the registry counts.
    void release();
    std::uint64_t buffer_bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quill::local_image

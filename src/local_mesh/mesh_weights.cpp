// Loading the mesh network: every checkpoint tensor but the pooler's as a
// 32-bit float ggml tensor in one CPU buffer, and the position table.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>

#include "engine_weights.hpp"
#include "ggml_graph.hpp"
#include "local_mesh/mesh_engine.hpp"
#include "ml/checkpoint.hpp"

namespace quill::local_mesh {


// Defined here and not in the header because the engine owns its Weights through a unique_ptr, and
// destroying or moving that needs the complete type.
MeshEngine::MeshEngine() = default;
MeshEngine::MeshEngine(MeshEngine&&) noexcept = default;
MeshEngine& MeshEngine::operator=(MeshEngine&&) noexcept = default;
MeshEngine::~MeshEngine() = default;

namespace {

// Tested once the tensors are loaded, to tell an incomplete file early. Other names are not
// covered: a missing decoder layer, for one, shows when decoder_layers asks for it.
constexpr const char* k_required[] = {"tokenizer.embeddings", "backbone.proj_out.weight",
                                      "post_processor.upsample.weight", "decoder.layers.18.weight",
                                      "image_tokenizer.model.embeddings.position_embeddings"};

}  // namespace

// Gives the four grid rows, and their weights, that make up row o of 32 when a 14-row grid is
// enlarged. Row 0 falls at 0.5 x 0.4375 - 0.5 = -0.28125, so the floor is -1, t is 0.71875, and
// rows -2, -1, 0, 1 are clamped to 0, 0, 0, 1. The edge row is thus repeated beyond the grid.
BicubicTaps position_taps(int o) {
    constexpr float a = -0.75f;
    const float s = (static_cast<float>(o) + 0.5f) * (14.0f * 0.03125f) - 0.5f;
    const float y0 = std::floor(s);
    const float t = s - y0;
    BicubicTaps taps{};
    for (int d = 0; d < 4; ++d) taps.rows[d] = std::clamp(static_cast<int>(y0) - 1 + d, 0, 13);
    const float t1 = t + 1.0f, u = 1.0f - t;
    // Cubic convolution weights for distances 1 + t, t and 1 - t. The fourth is the remainder, so
    // the sum is one up to rounding; at t = 0 they are 0, 1, 0, 0.
    taps.weights[0] = ((a * t1 - 5.0f * a) * t1 + 8.0f * a) * t1 - 4.0f * a;
    taps.weights[1] = ((a + 2.0f) * t - (a + 3.0f)) * t * t + 1.0f;
    taps.weights[2] = ((a + 2.0f) * u - (a + 3.0f)) * u * u + 1.0f;
    taps.weights[3] = 1.0f - taps.weights[0] - taps.weights[1] - taps.weights[2];
    return taps;
}

Result<MeshEngine> load_mesh_engine(const std::filesystem::path& path, const MeshShape& shape, std::uint64_t room) {
    auto file = ml::CheckpointFile::open(path);
    if (!file) return fail(std::move(file.error()));

    std::vector<const ml::CheckpointTensor*> kept;
    std::uint64_t widened_total = 0;
    for (const auto& t : file->tensors()) {
        if (t.name.find("pooler") != std::string::npos) continue;
        // A ggml tensor has at most four dimensions, and ne below has room for no more.
        if (t.shape.size() > 4) return fail("tensor \"" + t.name + "\" has more than four dimensions");
        kept.push_back(&t);
    }

    // Every tensor is widened to 32-bit floats: the total must fit the room
    // the registry admitted for the engine before any of it is allocated.
    std::uint64_t widened = 0;
    // The counts come from the file, so the sums are checked for wrapping: 2^62 elements times 4
    // bytes would otherwise count as 0 and pass the limit.
    for (const auto* t : kept)
        if (__builtin_mul_overflow(t->elements, std::uint64_t{sizeof(float)}, &widened) ||
            __builtin_add_overflow(widened_total, widened, &widened_total) || widened_total > room)
            return fail("the model file's weights need more than the " + std::to_string(room / 1'000'000) +
                        " MB the 3D model is given");

    MeshEngine engine;
    engine.shape = shape;
    engine.weights = std::make_unique<MeshEngine::Weights>();
    // The context is made without data memory and holds just the tensors' descriptions. Their data
    // comes later, in one buffer for all.
    engine.weights->ctx = ggml_init({ggml_tensor_overhead() * (kept.size() + 1), nullptr, true});
    if (!engine.weights->ctx) return fail("could not make the weights' context");
    for (const auto* t : kept) {
        std::int64_t ne[4] = {1, 1, 1, 1};
        // The checkpoint lists the slowest dimension first and ggml the fastest, so the order is
        // reversed: a shape of [4, 64] becomes ne = {64, 4}. Dimensions not given stay 1.
        for (std::size_t d = 0; d < t->shape.size(); ++d)
            ne[d] = static_cast<std::int64_t>(t->shape[t->shape.size() - 1 - d]);
        // A scalar has no dimensions in the file and becomes a tensor of one element.
        ggml_tensor* g = ggml_new_tensor(engine.weights->ctx, GGML_TYPE_F32, std::max<int>(1, static_cast<int>(t->shape.size())), ne);
        engine.tensors.emplace(t->name, g);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (!cpu) return fail("could not start the CPU backend");
    engine.weights->buffer = ggml_backend_alloc_ctx_tensors(engine.weights->ctx, cpu);
    ggml_backend_free(cpu);
    // No buffer is also the answer when there was nothing to allocate. That case goes on to the
    // check of required names, which reports the file as incomplete.
    if (!engine.weights->buffer && !kept.empty()) return fail("not enough memory for the 3D model's weights");
    if (engine.weights->buffer) prefer_huge_pages(engine.weights->buffer);
    for (const auto* t : kept) {
        ggml_tensor* g = engine.tensors.at(t->name);
        const std::span<float> into(static_cast<float*>(g->data), static_cast<std::size_t>(ggml_nelements(g)));
        if (auto s = ml::checkpoint_tensor_into_f32(*t, into); !s) return fail(std::move(s.error()));
    }

    for (const char* name : k_required)
        if (!engine.tensors.contains(name))
            return fail(std::string("the model file is incomplete (no ") + name + "); delete it and download it again");

    const ggml_tensor* pe = engine.tensors.at("image_tokenizer.model.embeddings.position_embeddings");
    const std::int64_t width = pe->ne[0];
    // One leading entry, which the table skips, and the 14 x 14 patches make 197; fewer would let
    // the loop below read past the tensor.
    if (pe->ne[1] < 197) return fail("the position embeddings have fewer than 197 entries");
    const float* grid = static_cast<const float*>(pe->data) + width;  // entries 1..196: the 14 x 14 patches
    engine.position_table.assign(static_cast<std::size_t>(1024 * width), 0.0f);
    // Grid and table are both square, so one set of taps serves rows and columns.
    BicubicTaps taps[32];
    for (int o = 0; o < 32; ++o) taps[o] = position_taps(o);
    for (int oy = 0; oy < 32; ++oy)
        for (int ox = 0; ox < 32; ++ox) {
            float* out = &engine.position_table[static_cast<std::size_t>((oy * 32 + ox) * width)];
            // Each of the 1024 entries is a sum over 4 x 4 patches, weighted by the product of the
            // row's and the column's weight. The sums add onto the zeros assigned above.
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) {
                    const float w = taps[oy].weights[a] * taps[ox].weights[b];
                    const float* src = grid + (taps[oy].rows[a] * 14 + taps[ox].rows[b]) * width;
                    for (std::int64_t c = 0; c < width; ++c) out[c] += w * src[c];
                }
        }
    return engine;
}

}  // namespace quill::local_mesh

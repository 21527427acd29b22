// The mesh network on ggml: the checkpoint's weights as 32-bit float ggml
// tensors on the CPU, the position table interpolated at load, the picture
// encoder (a vision transformer), the triplane backbone that attends to the
// picture's tokens, the upsampling to three 40 x 64 x 64 planes, and the
// field decoder that reads density and colour at points from the planes.
//
// An engine is built once and reused; encode and query only read it, but a
// run holds the engine lock, so one computation uses it at a time. Every
// graph runs on compute_threads() threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "local_mesh/surface.hpp"

struct ggml_tensor;

namespace quill::local_mesh {

// The network's widths and depths. The published model's are the defaults;
// tests build smaller ones. Heads are always 64 wide.
struct MeshShape {
    std::uint32_t vit_width = 768;
    std::uint32_t vit_layers = 12;
    std::uint32_t width = 1024;
    std::uint32_t blocks = 16;
};

inline constexpr std::uint32_t k_head_width = 64;
inline constexpr std::uint32_t k_plane_features = 40;
inline constexpr std::uint32_t k_plane_rows = 4096;  // 64 x 64

struct MeshEngine {
    MeshEngine();
    MeshEngine(MeshEngine&&) noexcept;
    MeshEngine& operator=(MeshEngine&&) noexcept;
    ~MeshEngine();

    struct Weights;  // the ggml context and buffer holding the tensors
    std::unique_ptr<Weights> weights;
    std::map<std::string, ggml_tensor*, std::less<>> tensors;  // checkpoint name -> tensor
    std::vector<float> position_table;                         // 1024 x vit_width
    MeshShape shape;
    std::string model_id = "triposr";
};

// The memory the residency registry admits for the engine.
inline constexpr std::uint64_t k_mesh_room = 5'177'246'742;

// Reads the checkpoint (tensors whose name holds "pooler" are skipped),
// checks the five names the network cannot start without and interpolates
// the position table. The weights, widened to 32-bit floats, must fit in
// `room` bytes; that is checked before any of them is allocated.
Result<MeshEngine> load_mesh_engine(const std::filesystem::path& checkpoint, const MeshShape& shape = {},
                                    std::uint64_t room = k_mesh_room);

// The four rows and weights of bicubic output index o (0..31) from 14 rows.
struct BicubicTaps {
    int rows[4];
    float weights[4];
};
BicubicTaps position_taps(int o);

// Three plane tables of 4096 x 40 floats (row y x 64 + x).
using PlaneTables = std::array<std::vector<float>, 3>;

// Encodes a 3 x 512 x 512 channel-planar picture (values 0..1) into the
// planes, with the "encode" progress and a cancel check ("cancelled")
// before every encoder layer and backbone block.
Result<PlaneTables> encode_picture(const MeshEngine& engine, std::span<const float> picture,
                                   const ProgressFunction& progress, const std::atomic<bool>& cancel);

// How query_field computes: `fastest` is the fused kernel this processor
// runs (AVX-512, else AVX2 with FMA), or the ggml graph of row gathers and
// matrix products where none fits; the others ask for one path.
enum class FieldPath { fastest, graph, avx2, avx512 };

// Whether this processor has the instructions `path` needs.
bool field_path_available(FieldPath path);

// Density and colour at N points (N x 3, model units). The paths agree to
// float rounding; each gives the same values at every thread count. Fails
// when this processor cannot run the path asked for.
Result<FieldValues> query_field(const MeshEngine& engine, const PlaneTables& planes, std::span<const float> points,
                                FieldPath path = FieldPath::fastest);

// Bilinear features (N x 40) of one plane at normalised coordinates u, v.
Result<std::vector<float>> sample_plane(std::span<const float> table, std::span<const float> u,
                                        std::span<const float> v);

// ((c + 1) x 64 - 1) / 2
float plane_coordinate(float c);

}  // namespace quill::local_mesh

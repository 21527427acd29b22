// The mesh from a density field: the field sampled on a res^3 grid over
// -0.87..0.87, a surface-nets surface where the density crosses 25, the
// triangles wound for a positive signed volume, colours read from the field
// at the vertices, and the axes turned to the viewer's frame.
//
// The field is a function of points, so the network and analytic test
// fields are used alike. Thread-safe: no shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::local_mesh {

inline constexpr float k_surface_level = 25.0f;
inline constexpr std::size_t k_field_chunk = 524'288;
inline constexpr std::uint32_t k_no_vertex = 0xffffffffu;

// Density (N) and colour (N x 3, 0..1) at N points.
struct FieldValues {
    std::vector<float> density;
    std::vector<float> colour;
};
// Evaluates the field at points given as N x 3 floats (x, y, z) in model units.
using FieldFunction = std::function<Result<FieldValues>(std::span<const float> points)>;
// (stage, fraction) progress of a run.
using ProgressFunction = std::function<void(std::string_view stage, float fraction)>;

struct MeshData {
    std::vector<float> vertices;         // x, y, z per vertex
    std::vector<std::uint8_t> colours;   // r, g, b per vertex
    std::vector<std::uint32_t> triangles;  // three ids per triangle
};

// A grid coordinate in model units.
float grid_position(std::uint32_t index, std::uint32_t res);

// The densities of the res^3 grid points in grid order (k fastest), in
// chunks of at most 524,288 points, with the "field" progress and a cancel
// check ("cancelled") before each chunk.
Result<std::vector<float>> sample_density_grid(const FieldFunction& field, std::uint32_t res,
                                               const std::atomic<bool>& cancel, const ProgressFunction& progress);

// Surface nets over the grid: vertices in grid units and triangles, before
// orientation. Empty when nothing crosses the level inside the grid.
// Densities are bounded to -1e30..1e30 before they are interpolated (NaN
// counts as -1e30, empty space), so an overflowing field still gives every
// vertex inside its cell.
struct Surface {
    std::vector<float> vertices;
    std::vector<std::uint32_t> triangles;
};
Surface surface_nets(std::span<const float> density, std::uint32_t res);

// The signed volume of the mesh (terms in 32-bit float, their sum in 64-bit).
double signed_volume(std::span<const float> vertices, std::span<const std::uint32_t> triangles);

// The whole run: grid, surface ("no object was found in that picture" when
// it has no triangle), model units, orientation, colours and the turn of
// the axes. Cancel checks before each field chunk, the surface and each
// colour chunk.
Result<MeshData> extract_surface(const FieldFunction& field, std::uint32_t res, const std::atomic<bool>& cancel,
                                 const ProgressFunction& progress);

}  // namespace quill::local_mesh

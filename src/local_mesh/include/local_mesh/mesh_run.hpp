// A mesh run and the model file: readiness, the run's order (prepare the
// picture, take the engine, load it once, encode, field, surface, colours)
// and its result buffer, and unloading and deleting the model.
//   local_mesh_model_ready   (S)  -> whether model.ckpt is there and large enough
//   local_mesh_download_file (A)  url, file, sha256, onEvent -> "done" or "cancelled"
//   local_mesh_generate      (A)  body = the picture, header x-resolution -> the result buffer
//   local_mesh_cancel        (S)  -> null
//   local_mesh_unload        (A)  -> null
//   local_mesh_delete_model  (A)  -> null
// The model lives in local-models/mesh/triposr/model.ckpt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "core/result.hpp"
#include "local_mesh/local_mesh_state.hpp"
#include "local_mesh/surface.hpp"
#include "shell/app_handle.hpp"

namespace quill::local_mesh {

inline constexpr std::uint64_t k_ready_above = 1'677'246'741;
inline constexpr std::size_t k_max_picture_body = 67'108'864;
inline constexpr std::string_view k_progress_event = "local-mesh-progress";

// local-models/mesh/triposr (mesh created on demand, triposr not).
Result<std::filesystem::path> mesh_model_dir(const shell::AppHandle& app);
Result<std::filesystem::path> mesh_model_path(const shell::AppHandle& app);
// Readable metadata (links followed) and more than 1,677,246,741 bytes.
bool mesh_model_file_ready(const std::filesystem::path& file);

// The x-resolution header: an unsigned decimal ("+" allowed), else 128.
std::uint32_t requested_resolution(const std::optional<std::string>& header);
// 64..256.
std::uint32_t clamp_resolution(std::uint32_t resolution);

// "TMSH", V, F, positions, colours, triangles (little-endian).
std::vector<std::uint8_t> mesh_buffer(const MeshData& mesh);

// The run; `progress` receives every (stage, fraction).
Result<std::vector<std::uint8_t>> generate_mesh(const shell::AppHandle& app, LocalMeshState& state,
                                                std::span<const std::uint8_t> picture, std::uint32_t resolution,
                                                const ProgressFunction& progress);

// Waits for a run, drops the engine (unless the lock is poisoned) and
// forgets residency kind 5.
void unload_mesh_engine(LocalMeshState& state);
// Unloads, then removes the model folder ("delete failed: " + the system's text).
Status delete_mesh_model(const shell::AppHandle& app, LocalMeshState& state);

}  // namespace quill::local_mesh

namespace quill::commands {

CommandResult local_mesh_model_ready(CommandCall& call);
CommandResult local_mesh_download_file(CommandCall& call);
CommandResult local_mesh_generate(CommandCall& call);
CommandResult local_mesh_cancel(CommandCall& call);
CommandResult local_mesh_unload(CommandCall& call);
CommandResult local_mesh_delete_model(CommandCall& call);

}  // namespace quill::commands

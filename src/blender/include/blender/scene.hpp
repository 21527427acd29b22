// Opening a prepared scene in Blender's window: the scene (binary glTF), its
// set-up data and a set-up script are written into a fresh private folder
// "scene-<ns>" under the cache's "open-in-blender", and Blender starts with
// the script; the command returns once Blender has started.
//
// Blender is not a job process: one unnamed thread reaps it, and it keeps
// running when the application exits. Scene folders are removed by a later
// open once their newest entry is more than 3 days old.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/result.hpp"

namespace quill::blender {

inline constexpr std::uint32_t k_max_scene_bytes = 536'870'912;    // 512 MiB
inline constexpr std::size_t k_max_setup_bytes = 8'388'608;        // 8 MiB
inline constexpr std::chrono::seconds k_scene_folder_max_age{259'200};  // 3 days
inline constexpr std::string_view k_setup_script = "quillmark_setup.py";

struct SceneRequest {
    std::span<const std::uint8_t> scene;
    std::span<const std::uint8_t> setup;
};

// Splits the body: a 4-byte big-endian scene length n (1 to 512 MiB), the
// scene, then the set-up data. Fails with "the scene was empty" (3 bytes or
// fewer) or "the scene file is the wrong size". The spans point into `body`.
Result<SceneRequest> split_scene_request(std::span<const std::uint8_t> body);

// Checks the scene ("the scene is not a .glb") and the set-up data ("the
// setup data is too large", "the setup data is not valid": it must be
// braced once trimmed), writes the scene folder in `cache_folder` and
// starts Blender there. Replies the scene folder.
Result<std::filesystem::path> open_blender_scene(const std::filesystem::path& blender,
                                                 const std::filesystem::path& cache_folder, const SceneRequest& request);

extern const std::string_view k_setup_script_text;

}  // namespace quill::blender

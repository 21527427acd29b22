// The page's Blender commands:
//   blender_info replies {version} of the Blender found, or {version: null};
//   blender_convert (raw body: the file; header x-source: its kind, none
//     for a Blender file) replies the .glb bytes;
//   blender_open (raw body: scene length, scene, set-up data) opens the
//     scene in Blender and replies the scene folder's path.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "blender/convert.hpp"
#include "blender/find_blender.hpp"
#include "commands/command.hpp"

namespace quill::blender {

// Where Blender is looked for and the conversion's limits; the commands use
// the fixed list and limits, tests their own.
struct BlenderSetup {
    std::vector<std::filesystem::path> candidates = blender_candidates();
    std::chrono::milliseconds version_deadline = k_version_deadline;
    ConvertLimits limits;
    Sandbox sandbox;
};

commands::CommandResult blender_info_with(commands::CommandCall& call, const BlenderSetup& setup);
commands::CommandResult blender_convert_with(commands::CommandCall& call, const BlenderSetup& setup);
commands::CommandResult blender_open_with(commands::CommandCall& call, const BlenderSetup& setup);

}  // namespace quill::blender

namespace quill::commands {
CommandResult blender_info(CommandCall& call);
CommandResult blender_convert(CommandCall& call);
CommandResult blender_open(CommandCall& call);
}  // namespace quill::commands

// Opening a work file in another program: the desktop's default program
// (xdg-open), an application this run found or the user picked, or Blender
// with an import script that writes every save back over the work file.
//
// Programs started here are not job processes: their streams go to the null
// device, one unnamed thread waits for each so it is reaped, and they keep
// running when the command returns and when the application exits.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::round_trip {

enum class LaunchMode { system_default, app, blender };

// "default", "app" or "blender"; anything else is "unknown way to open".
Result<LaunchMode> parse_launch_mode(std::string_view text);

struct DetachedCommand {
    std::filesystem::path program;  // what is executed
    std::string arg0;                // what the program is told it was called
    std::vector<std::string> args;
    std::optional<std::filesystem::path> work_dir;
};

// Starts the program with its streams on the null device and a thread that
// reaps it. Fails with "could not start the app: " and the system's text.
Status spawn_detached_app(const DetachedCommand& command);

// The name of the import script written beside a work file for Blender.
inline constexpr std::string_view k_round_trip_script = "quillmark_round_trip.py";
// The script's text.
extern const std::string_view k_round_trip_script_text;

// Opens the work file `file` (a path the page sends, resolved inside
// `root`) as `mode` says. In app and blender mode `app_path` must be a
// program this run found or the user picked, and it passes
// check_round_trip_app; its resolved target is what starts, so the program
// that was checked is the one that runs.
Status open_round_trip_file(const std::filesystem::path& root, const std::optional<std::string>& app_path,
                            std::string_view file, LaunchMode mode);

}  // namespace quill::round_trip

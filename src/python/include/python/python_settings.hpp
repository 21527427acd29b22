// python.json: the interpreters the user added, in the order added.
//
//   {
//     "added": [
//       "/home/me/venvs/sd/bin/python3"
//     ]
//   }
//
// It lies in the application's configuration folder. Nothing is cached: each
// call reads the disk again. Saving replaces the file whole (temporary
// beside it, fsync, rename), so a crash leaves the old list or the new one.
//
// Thread-safe: update_python_settings serialises the read-change-write of
// every caller in this process.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/app_handle.hpp"

namespace quill::python {

inline constexpr std::string_view k_python_settings_file = "python.json";

// The configuration folder joined with python.json, or none when the shell
// names no configuration folder.
std::optional<std::filesystem::path> python_settings_path(const shell::AppHandle& app);

// The added paths. Never fails: a missing folder or file, unreadable text,
// text that is not JSON or JSON without a list of texts `added` all give an
// empty list.
std::vector<std::string> load_python_settings(const shell::AppHandle& app);

// Writes the list as the whole new content (two-space indentation, no final
// newline), creating the folder first. Fails with "no config folder", or the
// system's error text of the folder creation or the write.
Status save_python_settings(const shell::AppHandle& app, const std::vector<std::string>& added);

// Loads the list, lets `change` edit it, and saves it when `change` returns
// true, all under one process-wide lock. Fails as save_python_settings does.
Status update_python_settings(const shell::AppHandle& app,
                              const std::function<bool(std::vector<std::string>& added)>& change);

}  // namespace quill::python

// A Python runner model's folder (local-models/python/<id>) and the check
// every job runs before it starts: nothing foreign in the folder, every
// manifest file present with its size, small files unchanged.
//
// Blocking file work; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "python_job/model_manifest.hpp"
#include "shell/app_handle.hpp"

namespace quill::python_job {

// The folder, or "<id> is not a Python model the app knows", or the
// local-models folder's message. The `python` folder is created on demand;
// the model's own folder is not.
Result<std::filesystem::path> python_model_dir(const shell::AppHandle& app, std::string_view id);

// The folder joined with each '/'-separated part of the file's path.
std::filesystem::path python_model_file_path(const std::filesystem::path& folder, const ModelFile& file);

// A regular file (links followed) of exactly the manifest's size.
bool python_model_file_present(const std::filesystem::path& folder, const ModelFile& file);

// The '/'-joined relative name of the first item, depth-first in listing
// order, that does not belong: a `__pycache__` folder, a symbolic link, or
// code (py, pyc, pyo, pyd, so, dll, dylib) that no manifest path names.
// Other extra files (notes, logs) are tolerated.
std::optional<std::string> find_stray_model_file(const std::filesystem::path& folder,
                                                 const std::set<std::string, std::less<>>& manifest_paths);

// The model folder, or the message that ends the job: the manifest's or the
// folder's, "not-available", a stray item, "not-downloaded", or a changed
// file (digests are checked for every file but weights in .safetensors).
Result<std::filesystem::path> verify_model_folder(const shell::AppHandle& app, std::string_view id);

}  // namespace quill::python_job

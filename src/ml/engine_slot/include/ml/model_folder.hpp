// The files of one engine model's folder: whether they are all there, and
// removing the folder. Thread-safe; no state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quill::ml {

// Removes `folder` with everything in it ("delete failed: " followed by the
// system's text). A folder that does not exist is no error; a symbolic link
// is removed as a link, never followed.
Status remove_model_folder(const std::filesystem::path& folder);

// True when every named file exists in `folder` (existence alone, in the
// order given, stopping at the first missing one).
bool model_files_present(const std::filesystem::path& folder, const std::vector<std::string>& files);

}  // namespace quill::ml

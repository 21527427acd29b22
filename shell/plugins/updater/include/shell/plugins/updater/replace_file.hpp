// Replaces an installed file whole: the new bytes go to a temporary file
// beside it (same folder, so the rename cannot cross file systems), which
// takes the old file's permission bits, is flushed to disk, and is renamed
// over the old file; the folder is flushed last. Until the rename the old
// file is untouched, and any failure removes the temporary, so a reader sees
// either the old file or the new one, never a mix.
//
// Thread-safe (works on the paths it is given).
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace shell::plugins {

quill::Status replace_file_whole(const std::filesystem::path& installed, const std::filesystem::path& replacement);

}  // namespace shell::plugins

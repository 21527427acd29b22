// The files of a model's folder: whether they are there (the one presence
// check every engine and job uses), and removing the folder. Thread-safe; no
// state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quill::models {

// Removes `folder` with everything in it ("delete failed: " followed by the
// system's text). A folder that does not exist is no error; a symbolic link
// is removed as a link, never followed.
Status remove_model_folder(const std::filesystem::path& folder);

// What counts as present: any entry, or only a regular file; with `bytes`,
// only one of exactly that size.
struct FilePresence {
    bool regular_file_only = false;
    std::optional<std::uint64_t> bytes;
};

// True when `path` is present as `presence` asks, symbolic links followed.
// Never fails: an entry that cannot be read counts as absent.
bool model_file_there(const std::filesystem::path& path, const FilePresence& presence = {});

// True when every named file exists in `folder` (existence alone, in the
// order given, stopping at the first missing one).
bool model_files_present(const std::filesystem::path& folder, const std::vector<std::string>& files);

}  // namespace quill::models

// The private temporary that the transformer OCR writes its projector to:
// the multimodal library reads projectors only from a file, and this one
// holds the model's converted vision weights, so only this user may read it.
//
// Not thread-safe: one owner; the file is removed when its owner goes.
#pragma once

#include <filesystem>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quill::local_ocr {

// Removes the projector temporaries left in `folder` by a process that did
// not live to remove its own (regular files only). Loads run one at a time
// under the OCR engine's lock, so none of them is in use.
void sweep_stale_projectors(const std::filesystem::path& folder);

class ProjectorTemporary {
public:
    // Sweeps the stale temporaries, then makes a new empty file, mode 0600 whatever the process's file-creation mask,
    // created exclusively under `folder` (made when missing). The error is
    // the system's text.
    static Result<ProjectorTemporary> make(const std::filesystem::path& folder);

    ProjectorTemporary(ProjectorTemporary&& other) noexcept;
    ProjectorTemporary& operator=(ProjectorTemporary&&) = delete;
    ~ProjectorTemporary();

    const std::filesystem::path& path() const { return path_; }
    // The descriptor it was created with, open for writing; the projector
    // is written through it, never by reopening the name.
    int fd() const { return fd_.get(); }

private:
    ProjectorTemporary(std::filesystem::path path, UniqueFd fd);
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace quill::local_ocr

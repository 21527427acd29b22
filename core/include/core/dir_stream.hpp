// A folder listing (readdir's DIR) that owns its descriptor and is closed
// when the owner goes. Move-only; one owner at a time.
#pragma once

#include <dirent.h>

#include <memory>

#include "core/unique_fd.hpp"

namespace quill {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The listing of the folder open at `fd`. On success the listing takes the
// descriptor over; on failure `fd` keeps it and errno says why.
inline DirStream open_dir_stream(UniqueFd& fd) {
    DirStream dir(::fdopendir(fd.get()));
    if (dir) (void)fd.release();
    return dir;
}

}  // namespace quill

// Removing a folder with everything in it without ever following a link: the
// walk goes through descriptors opened with O_NOFOLLOW, so an entry swapped
// for a link midway is unlinked, never entered, and a link's target stays.
//
// Thread-safe (no shared state); not atomic: a failure leaves part removed.
#pragma once

#include <filesystem>
#include <system_error>

namespace quill {

// Removes `name` inside the open folder `dirfd`: a file or a link by
// unlinking it, a folder by emptying it first. The first error met is
// returned after the rest was tried.
std::error_code remove_tree_at(int dirfd, const char* name);

// The same for a path; the folder above it is opened as given. Nothing at
// the path is success.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace quill

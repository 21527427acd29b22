// Handing an address to the desktop's own program for it, the way a file
// manager does: the default application GIO knows for the address's scheme
// (or, for a folder, for "inode/directory"), else "xdg-open" from PATH.
//
// The address is always one argument of the program started, whatever it
// holds (quotes, ";", "$( )", a leading "-"): no shell ever reads it. The
// program runs on its own, not waited for; its output goes where ours goes.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace shell::plugins {

// `address` is an absolute URI ("https://...", "mailto:...", "file:///...").
// Fails when the handler could not be started ("could not open {address}:
// {why}").
quill::Status open_with_default_handler(const std::string& address);

// Opens `folder` in the desktop's file manager (its "file://" URI).
quill::Status open_folder(const std::filesystem::path& folder);

}  // namespace shell::plugins

// Showing a file in the desktop's file manager: the FileManager1 interface
// on the session bus ("org.freedesktop.FileManager1", ShowItems), which
// opens the folder with the file selected; without such a service (or when
// it fails) the folder itself is opened (default_handler.hpp).
//
// Thread-safe.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace shell::plugins {

enum class RevealedBy { file_manager, folder };

// `item` must exist. Fails with "path does not exist: {item}" or when
// neither road works.
quill::Result<RevealedBy> reveal_in_file_manager(const std::filesystem::path& item);

}  // namespace shell::plugins

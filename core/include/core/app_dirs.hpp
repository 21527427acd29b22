// The application's folders, from the XDG variables (falling back to the
// usual places under HOME), each ending in the application identifier.
// Asking never creates a folder.
//
// Thread-safe; reads the environment at each call.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace quill {

struct AppDirs {
    std::filesystem::path data;        // $XDG_DATA_HOME/<id>
    std::filesystem::path local_data;  // the same folder on this platform
    std::filesystem::path config;      // $XDG_CONFIG_HOME/<id>
    std::filesystem::path cache;       // $XDG_CACHE_HOME/<id>
    std::filesystem::path log;         // $XDG_DATA_HOME/<id>/logs
};

// Fails when neither the XDG variable nor HOME gives an absolute folder.
Result<AppDirs> app_dirs(std::string_view identifier);

// The user's home folder ($HOME, else the password database).
Result<std::filesystem::path> home_dir();

}  // namespace quill

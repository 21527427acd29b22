// The base-folder variables of configured path patterns ("$APPDATA/fonts",
// "$HOME/Library") and their folders on this system.
//
// A pattern that begins with "$NAME" gets NAME's folder in its place, with
// the folder's own glob characters escaped. A pattern that names a variable
// without a folder here (an unset one, or one this system does not know)
// resolves to none and matches nothing.
//
// Thread-safe (plain values).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_dirs.hpp"

namespace shell::scope {

struct BaseDirs {
    // "APPDATA" -> "/home/ann/.local/share/<id>", ...
    std::map<std::string, std::filesystem::path, std::less<>> folders;
};

// The application's folders from `app` and the user's folders from HOME and
// the XDG variables (APPCONFIG, APPDATA, APPLOCALDATA, APPCACHE, APPLOG,
// HOME, DATA, LOCALDATA, CONFIG, CACHE, TEMP, RUNTIME, DESKTOP, DOCUMENT,
// DOWNLOAD, PICTURE, VIDEO, AUDIO, PUBLIC, TEMPLATE, FONT when known).
BaseDirs base_dirs_for(const quill::AppDirs& app);

std::optional<std::string> resolve_base_variable(std::string_view pattern, const BaseDirs& dirs);

// The folder of a base-folder name in any letter case ("AppData",
// "appLocalData", "HOME"), or none.
std::optional<std::filesystem::path> find_base_dir(const BaseDirs& dirs, std::string_view name);

}  // namespace shell::scope

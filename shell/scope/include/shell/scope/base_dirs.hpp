// The base-folder variables of configured path patterns ("$APPDATA/fonts",
// "$HOME/Library") and their folders on this system.
//
// A pattern that begins with "$NAME" gets NAME's folder in its place, with
// the folder's own glob characters escaped, in two forms: the folder as
// named (what the page is told and passes back) and the folder as the scope
// tests see every path, links resolved (scope_path.hpp resolve_for_scope).
// The two differ when, say, the home is reached through a link; since a
// tested path is always resolved, a pattern built from the named form alone
// would never match, and a deny entry would never refuse. A pattern that
// names a variable without a folder here (an unset one, or one this system
// does not know) resolves to nothing and matches nothing.
//
// Thread-safe (plain values; a BaseFolderForms is used by one thread).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The escaped forms of each base folder asked for, resolved once each.
class BaseFolderForms {
public:
    explicit BaseFolderForms(const BaseDirs& dirs) : dirs_(dirs) {}

    // `pattern` with its "$NAME" replaced by each form of NAME's folder: the
    // named form first, then the resolved one when it differs. The pattern
    // itself when it begins with no "$"; empty when NAME has no folder.
    std::vector<std::string> expand(std::string_view pattern);

private:
    const BaseDirs& dirs_;  // must outlive this
    std::map<std::string, std::vector<std::string>, std::less<>> forms_;
};

// The folder of a base-folder name in any letter case ("AppData",
// "appLocalData", "HOME"), or none.
std::optional<std::filesystem::path> find_base_dir(const BaseDirs& dirs, std::string_view name);

}  // namespace shell::scope

// The built-in path plugin ("plugin:path|..."): lexical path helpers and
// the application's and user's folders, with no file-system access beyond
// reading the current folder for `resolve`.
//
//   resolve_directory {directory, path?} -> the folder of a base-folder
//       variable ("AppData", "appConfig", "Home", ... as APPDATA, APPCONFIG,
//       HOME), with `path` joined; "unknown path" for another name
//   resolve {paths: [..]} -> absolute: joined from the right until absolute
//       (the current folder in front otherwise), "." and ".." taken away
//   normalize {path}, join {paths} -> lexically cleaned
//   dirname {path}, extname {path}, basename {path, ext?}, is_absolute {path}
//
// Thread-safe.
#pragma once

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

class PathPlugin : public PluginCommands {
public:
    std::string_view name() const override { return "path"; }
    PluginResult call(const PluginCall& call) override;
};

}  // namespace shell::plugins

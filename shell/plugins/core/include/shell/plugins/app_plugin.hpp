// The built-in app plugin ("plugin:app|<command>"), as far as the page's
// grants go:
//   version, name, identifier   -> the application's version, product name
//                                  and identifier (texts)
//   shell_version               -> the version of this shell
//   bundle_type                 -> the package kind the program was installed
//                                  from ("deb", "rpm", "appimage"), or null
//                                  when it runs as built
//   supports_multiple_windows   -> true
//   register_listener, remove_listener
//                               -> the mobile application events (the back
//                                  button); on this system they fail with
//                                  "{command} is only available on Android"
//
// Thread-safe (constant after construction).
#pragma once

#include <optional>
#include <string>

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
    std::string shell_version;
    std::optional<std::string> bundle_type;
};

class AppPlugin : public PluginCommands {
public:
    explicit AppPlugin(AppInfo info) : info_(std::move(info)) {}
    std::string_view name() const override { return "app"; }
    PluginResult call(const PluginCall& call) override;

private:
    const AppInfo info_;
};

}  // namespace shell::plugins

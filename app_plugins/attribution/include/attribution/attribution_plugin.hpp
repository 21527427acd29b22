// The install-attribution plugin ("attribution"). The data exists only on
// the two mobile platforms, so on the desktop both commands fail at once
// with a fixed message and touch nothing:
//   get_apple_attribution_token -> "get_apple_attribution_token is only available on iOS"
//   get_install_referrer        -> "get_install_referrer is only available on Android"
// Any other command name is handed back to the shell.
//
// Thread-safe (stateless).
#pragma once

#include "shell/plugins/plugin_command.hpp"

namespace quill::app_plugins {

class AttributionPlugin : public shell::plugins::PluginCommands {
public:
    std::string_view name() const override { return "attribution"; }
    shell::plugins::PluginResult call(const shell::plugins::PluginCall& call) override;
};

Result<json::Json> get_apple_attribution_token(shell::AppHandle& app);
Result<json::Json> get_install_referrer(shell::AppHandle& app);

}  // namespace quill::app_plugins

// The opener plugin ("opener"): addresses and files in the desktop's own
// programs (default_handler.hpp, file_manager.hpp).
//
//   open_url {url, with?}          -> null. The URL must match the call's URL
//                                     scope, else "Not allowed to open url
//                                     {url}"; the handler gets the URL as the
//                                     scope read it (its standard form). A
//                                     chosen program (`with`) is refused: the
//                                     page never names what runs.
//   reveal_item_in_dir {path}      -> null. The file manager shows the file,
//                                     or its folder opens; "path does not
//                                     exist: {path}" otherwise.
//   open_path {path, with?}        -> refused: "opening paths is not
//                                     available to the page" (no grant has it)
//
// Thread-safe.
#pragma once

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

class OpenerPlugin : public PluginCommands {
public:
    std::string_view name() const override { return "opener"; }
    PluginResult call(const PluginCall& call) override;
};

// The shell plugin ("shell"): only open, for mailto:, tel:, http: and
// https: addresses, through the same default handler.
//
//   open {path, with?}             -> null; any other kind of address fails
//                                     with "shell open only opens mailto:,
//                                     tel:, http: and https: addresses: {path}"
//   execute, spawn, kill, stdin_write
//                                  -> refused: "{command} is not available:
//                                     the shell plugin runs no programs for
//                                     the page"
class ShellPlugin : public PluginCommands {
public:
    std::string_view name() const override { return "shell"; }
    PluginResult call(const PluginCall& call) override;
};

}  // namespace shell::plugins

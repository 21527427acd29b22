// The dialog plugin's commands over the shell's native dialogs
// (shell/dialogs.hpp). A pick extends the page's file-system scope with
// what the user chose: a file as itself, a folder with its direct entries,
// or with everything below it when options.recursive is set; a save target
// as a file. A cancelled dialog grants nothing.
//
//   open {options?: {title, filters: [{name, extensions}], directory,
//         multiple, recursive, defaultPath}} -> null | path | [paths] (multiple)
//   save {options?: {title, filters, defaultPath}} -> null | path
//   message {message, title?, kind?: "info"|"warning"|"error",
//            okButtonLabel?, cancelButtonLabel?} -> true when OK was pressed
//
// Each dialog belongs to the calling window. The calls block until the user
// answers: run them off the main thread.
// Thread-safe.
#pragma once

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

class DialogPlugin : public PluginCommands {
public:
    std::string_view name() const override { return "dialog"; }
    PluginResult call(const PluginCall& call) override;
};

}  // namespace shell::plugins

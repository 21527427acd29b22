// The shell's standard plugins as the application registers them with the
// builder (Builder::plugin); the shell makes each when it builds the
// application, over the resource table the page's plugins share.
//   store_plugin(reserved)
//                    "store": the page's JSON stores in the data folder,
//                    never under the application's reserved names
//                    (shell/plugins/store.hpp); the back end reads them
//                    through AppHandle::store_value
//   fs_plugin()      "fs": files, checked against the call's scopes and the
//                    page's run-time scope (shell/plugins/fs_plugin.hpp)
//   dialog_plugin()  "dialog": the native dialogs; a pick extends the page's
//                    file scope (shell/plugins/dialog_plugin.hpp)
#pragma once

#include "shell/plugins/plugin_command.hpp"
#include "shell/plugins/store.hpp"

namespace shell::plugins {

PluginSpec store_plugin(ReservedNames reserved = {});
PluginSpec fs_plugin();
PluginSpec dialog_plugin();

}  // namespace shell::plugins

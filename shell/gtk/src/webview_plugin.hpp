// The built-in webview plugin ("plugin:webview|<command>") on GTK, as far as
// the page's grants go. Each command takes an optional `label`, the web view
// it acts on (the calling one when absent); a label with no web view fails
// with "webview not found: {label}".
//   print        -> null once GTK's print dialog for the page (WebKit's
//                   print operation) is closed, printed or not
//   webview_show -> null; the web view is shown
//
// Thread-safe: the work runs on the main thread.
#pragma once

#include <memory>

#include "app_impl.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::gtk {

std::shared_ptr<plugins::PluginCommands> webview_plugin(App::Impl& app);

}  // namespace shell::gtk

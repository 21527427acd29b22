// The built-in tray plugin ("plugin:tray|<command>") on GTK: tray icons the
// page makes, through the same application-indicator route as the
// application's own tray (whose id is "main"), with menus of the menu
// plugin. doc/shell-plugins.md lists the commands.
//
// Thread-safe: the work runs on the main thread.
#pragma once

#include <memory>

#include "app_impl.hpp"
#include "menu_plugin.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::gtk {

std::shared_ptr<plugins::PluginCommands> tray_plugin(App::Impl& app, std::shared_ptr<MenuPlugin> menus);

}  // namespace shell::gtk

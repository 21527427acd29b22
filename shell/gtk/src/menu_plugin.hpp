// The built-in menu plugin ("plugin:menu|<command>") on GTK: menus, submenus
// and items the page builds and holds by resource id, shown as a menu bar
// above a window's web view, as a popup, or in a tray icon's menu (the tray
// plugin takes them from here). doc/shell-plugins.md lists the commands.
//
// Thread-safe: the model has its own lock; widgets are made on the main
// thread.
#pragma once

#include <memory>

#include "app_impl.hpp"
#include "menu_model.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::gtk {

class MenuPlugin;
std::shared_ptr<MenuPlugin> menu_plugin(App::Impl& app);

// The menu of this resource id (a "Menu" or "Submenu"), or a message.
quill::Result<NodePtr> menu_of(App::Impl& app, plugins::ResourceId rid);
MenuModel& menu_model(MenuPlugin& plugin);
std::shared_ptr<plugins::PluginCommands> as_commands(std::shared_ptr<MenuPlugin> plugin);

}  // namespace shell::gtk

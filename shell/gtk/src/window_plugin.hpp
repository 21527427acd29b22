// The built-in window plugin ("plugin:window|<command>") on GTK, as far as
// the page's grants go. Every command takes an optional `label`, the window
// it asks about (the calling window when absent); a label with no open
// window fails with "window not found: {label}".
//
// Positions and sizes are in physical pixels ({x, y}, {width, height}):
// GTK's logical pixels times the window's scale factor.
//   get_all_windows -> [label, ...] in creation order
//   scale_factor, title, theme ("light" | "dark")
//   inner_position, outer_position, inner_size, outer_size (outer: with
//     the window manager's frame)
//   is_fullscreen, is_minimized, is_maximized, is_focused, is_decorated,
//   is_resizable, is_maximizable, is_minimizable, is_closable, is_visible,
//   is_enabled, is_always_on_top -> booleans
//   current_monitor, primary_monitor -> Monitor or null;
//   monitor_from_point {x, y} -> Monitor or null; available_monitors -> [Monitor]
//     Monitor: {name, size, position, workArea: {position, size}, scaleFactor}
//   cursor_position -> {x, y} of the pointer on the screen
//   internal_toggle_maximize -> null (maximizes or restores a resizable,
//     maximizable window; nothing otherwise)
//   set_title {value} -> null; show -> null
//   activity_name -> "activity_name is only available on Android"
//   scene_identifier -> "scene_identifier is only available on iOS"
//
// Thread-safe: the work runs on the main thread.
#pragma once

#include <memory>

#include "app_impl.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::gtk {

std::shared_ptr<plugins::PluginCommands> window_plugin(App::Impl& app);

}  // namespace shell::gtk

// The tray menu and the main window's close interception, as the setup hook
// installs them, and what the menu's items do.
//
//   "tray-open-window"  "Open Window"     shows and focuses the main window
//   "tray-quit"         "Quit Quillmark"  ends the run loop with code 0 (the
//                                         exit sequence runs first)
//
// Messages go to "quill_mark_lib::tray" at warn level. Main thread.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "shell/app_handle.hpp"

namespace quill::tray {

inline constexpr std::string_view k_tray_log = "quill_mark_lib::tray";
inline constexpr std::string_view k_tray_open_window = "tray-open-window";
inline constexpr std::string_view k_tray_quit = "tray-quit";

// Builds the two items and their menu (failing the hook on error), sets it
// on the tray icon "main" (failing on error) and sends its events to
// on_tray_menu_event. No icon "main": logged, nothing else.
Status install_tray_menu(shell::AppHandle& app);

// A close request of the window "main" hides it instead (a failure to hide
// is ignored). No such window: logged.
void intercept_main_close(shell::AppHandle& app);

// Compares the id byte for byte; other ids do nothing.
void on_tray_menu_event(shell::AppHandle& app, std::string_view item_id);

}  // namespace quill::tray

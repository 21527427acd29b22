/*
 * Ties the tray menu and the main window's close request to the application, so that closing only
 * hides the window and the menu brings it back or exits.
 */
#include "tray/tray_menu.hpp"

#include "core/log.hpp"
#include "windows/windows.hpp"

namespace quill::tray {

Status install_tray_menu(shell::AppHandle& app) {
    auto menu = shell::Menu::build({
        {std::string(k_tray_open_window), "Open Window", true},
        {std::string(k_tray_quit), "Quit Quillmark", true},
    });
    if (!menu) return fail(menu.error());
    shell::TrayPtr tray = app.tray("main");
    if (!tray) {
        log::warn(k_tray_log, "tray 'main' not found; skipping tray menu setup");
        return {};
    }
    if (auto set = tray->set_menu(*menu); !set) return set;
    // Set after the menu, so a failed set_menu leaves no handler behind.
    tray->on_menu_event([](shell::AppHandle& a, std::string_view id) { on_tray_menu_event(a, id); });
    return {};
}

void intercept_main_close(shell::AppHandle& app) {
    shell::WindowPtr main = app.window("main");
    if (!main) {
        log::warn(k_tray_log, "window 'main' not found; skipping close interception");
        return;
    }
    // The handler belongs to the window, so a strong pointer in it would make the window keep
    // itself alive.
    std::weak_ptr<shell::Window> weak = main;
    main->on_event([weak](const shell::WindowEvent& event) {
        if (event.kind != shell::WindowEvent::Kind::close_requested) return;
        // Prevented first, so the window stays open even when hiding it fails.
        event.prevent_close();
        if (auto w = weak.lock()) w->hide();
    });
}

void on_tray_menu_event(shell::AppHandle& app, std::string_view item_id) {
    if (item_id == k_tray_open_window) windows::show_main_window(app);
    else if (item_id == k_tray_quit) app.exit(0);
}

}  // namespace quill::tray

// The application's tray icon (a status-notifier item on the desktop's
// panel). The shell makes one from the configuration's tray settings when
// the desktop's indicator library can be loaded; without it there is none.
//
// Thread-safe: calls from any thread run on the main thread; listeners run
// there too.
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"
#include "shell/menu.hpp"

namespace shell {

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    // Replaces the icon's menu. Fails when the icon is gone.
    virtual quill::Status set_menu(const Menu& menu) = 0;
    // Every later choice of a menu item goes to `listener` (each listener
    // added sees every event).
    virtual void on_menu_event(MenuListener listener) = 0;
};
using TrayPtr = std::shared_ptr<TrayIcon>;

}  // namespace shell

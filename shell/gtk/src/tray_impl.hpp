// The tray icon on GTK: a status-notifier item made through the desktop's
// application-indicator library, loaded at run time (the Ayatana library,
// else the older one of the same interface), with a GtkMenu that the
// library exports on the session bus (com.canonical.dbusmenu). Without
// either library there is no tray.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "app_impl.hpp"
#include "gobj.hpp"
#include "main_thread.hpp"
#include "shell/tray.hpp"

namespace shell::gtk {

struct IndicatorLibrary;

// The application's own folder for tray pictures ("tray" in its cache
// folder): made private (0700) with its parents when missing, and made
// private again when it is a folder of this user's from an older run.
// Fails when the path is anything else (a link, a file, another's folder).
quill::Status make_own_icon_folder(const std::filesystem::path& dir);

class GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
public:
    // Main thread. nullptr (logged) when no indicator library loads.
    static std::shared_ptr<GtkTray> create(App::Impl& app, const TrayConfig& config, const std::optional<Image>& icon);
    GtkTray(App::Impl& app, std::string id, const IndicatorLibrary& library, gobj_ptr<GObject> indicator);
    ~GtkTray() override;

    const std::string& id() const override { return id_; }
    quill::Status set_menu(const Menu& menu) override;
    void on_menu_event(MenuListener listener) override;

    // Main thread: an item of the menu was chosen.
    void item_chosen(const std::string& item_id);

    // A tray icon the page makes (main thread); nullptr when no indicator
    // library loads.
    static std::shared_ptr<GtkTray> create_named(App::Impl& app, const std::string& id);
    // Main thread. The menu widget (floating or not) replaces the icon's menu.
    void set_native_menu(GtkWidget* menu);
    // Main thread: the picture saved as "<dir>/<name>.png".
    void set_icon_file(const std::filesystem::path& dir, const std::string& name);
    void set_title(const std::string& title);
    void set_visible(bool visible);
    // Main thread: the indicator goes (the panel drops the item).
    void remove();

private:
    App::Impl& app_;
    MainThread main_;
    const std::string id_;
    const IndicatorLibrary& library_;
    gobj_ptr<GObject> indicator_;  // main thread
    gobj_ptr<GtkWidget> menu_;     // main thread
    std::mutex mutex_;
    std::vector<MenuListener> listeners_;  // guarded by mutex_
};

}  // namespace shell::gtk

// The menus the page builds (the menu plugin's resources), shared with the
// tray plugin: menus, submenus and their items, held by resource id, and
// their GTK widgets made afresh from the model whenever something changes.
//
// Kinds, as the page names them: "Menu", "Submenu", "MenuItem", "Check",
// "Icon", "Predefined". A predefined item ("Separator", "Copy", "Cut",
// "Paste", "SelectAll", "Undo", "Redo", "Quit", "CloseWindow", "Minimize",
// "Maximize", "Fullscreen", "About") does its own work on activation; the
// others tell the page: their handler channel receives the item's id, and
// every page gets the event "quill://menu-event" with {id}.
//
// Thread-safe: the model is guarded by one mutex; widgets are made and
// replaced on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_impl.hpp"
#include "gobj.hpp"
#include "shell/channel.hpp"
#include "shell/plugins/resource_table.hpp"

namespace shell::gtk {

enum class ItemKind { menu, submenu, normal, check, icon, predefined };

std::optional<ItemKind> item_kind(std::string_view name);
std::string_view kind_name(ItemKind kind);

struct MenuNode : plugins::Resource {
    plugins::ResourceId rid = 0;
    ItemKind kind = ItemKind::normal;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;  // "CmdOrCtrl+Shift+S"
    std::string predefined;                  // for predefined items
    std::vector<std::uint8_t> icon;          // image file bytes (PNG, ...), or empty
    std::vector<std::shared_ptr<MenuNode>> children;  // menus and submenus
    ChannelPtr handler;
};
using NodePtr = std::shared_ptr<MenuNode>;

// "CmdOrCtrl+Shift+S" -> GTK's key and modifiers; none when it does not parse.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(std::string_view text);

class MenuModel {
public:
    explicit MenuModel(App::Impl& app) : app_(app) {}

    std::mutex& mutex() { return mutex_; }
    App::Impl& app() { return app_; }

    // Every change calls this afterwards (outside the lock): the places
    // showing a menu make their widgets again.
    void changed();
    // A place showing menus: `refresh` runs on the main thread after each
    // change. Returns its key for forget().
    int watch(std::function<void()> refresh);
    void forget(int key);

    // Main thread: widgets for the items of `root` (a menu or submenu) into
    // `shell` (a GtkMenuBar or GtkMenu), accelerators into `accelerators`
    // (may be null), activations acting on the window `window_label`.
    void fill(GtkMenuShell* shell, const NodePtr& root, GtkAccelGroup* accelerators, const std::string& window_label);

    // Main thread: an item was chosen.
    void activated(const NodePtr& node, const std::string& window_label);

private:
    App::Impl& app_;
    std::mutex mutex_;
    std::mutex watch_mutex_;
    std::map<int, std::function<void()>> watchers_;  // guarded by watch_mutex_
    int next_key_ = 1;                               // guarded by watch_mutex_
};

}  // namespace shell::gtk

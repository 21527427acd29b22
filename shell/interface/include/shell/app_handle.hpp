// The application handle that commands and states see: events to the page,
// dialogs, the page's file scopes, the application's folders, managed states
// and the exit request. The real shell and the headless test double
// (shell/testing/headless_app.hpp) both implement it.
//
// Thread-safe: every member may be used from any thread (the shell marshals
// window and web-view work to the main thread).
#pragma once

#include <optional>
#include <string_view>
#include <typeindex>

#include "core/app_dirs.hpp"
#include "core/panic.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "shell/dialogs.hpp"
#include "shell/events.hpp"
#include "shell/fs_scope.hpp"
#include "shell/menu.hpp"
#include "shell/state.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace shell {

namespace plugins {
class PluginCommands;
}

// Where the shell serves the application's own pages: "<scheme>://<host>/...".
struct PageOrigin {
    std::string scheme;  // the shell's own URI scheme for its pages
    std::string host;    // the host name in that origin
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual Events& events() = 0;
    virtual Dialogs& dialogs() = 0;
    // The page's file-system scope (the fs plugin's run-time scope).
    virtual FsScope& fs_scope() = 0;
    // The scope of the asset protocol (media files the page may load).
    virtual FsScope& asset_scope() = 0;
    virtual const quill::AppDirs& dirs() const = 0;
    // The page's key-value store `store` (its file name in the data folder),
    // read only: the value under `key`, none when
    // absent. Fails with the store plugin's message when the store cannot be
    // opened. Sees what the page has set even before the store was saved.
    virtual quill::Result<std::optional<quill::json::Json>> store_value(std::string_view store,
                                                                        std::string_view key) = 0;
    // Ends the run loop with `code`; the exit sequence runs first.
    virtual void exit(int code) = 0;

    virtual const StateRegistry& states() const = 0;

    // The origin of the application's own pages (local servers let it pass
    // their origin rule). The shell overrides this with its scheme.
    virtual PageOrigin page_origin() const { return {"quill", "localhost"}; }
    // The window with this label, or nullptr.
    virtual WindowPtr window(std::string_view label) = 0;
    // Labels of the windows that exist, in creation order.
    virtual std::vector<std::string> window_labels() const = 0;
    // Runs `task` on the main thread (at once when called there).
    virtual void run_on_main_thread(std::function<void()> task) = 0;
    // Hands `event` to the window-event listeners on the main thread, as the
    // shell does with what its windows report (test builds use it for the
    // drops a WebDriver session cannot make).
    virtual void report_window_event(const WindowEvent& event) = 0;

    // The tray icon with this id, or nullptr (no tray configured, or the
    // desktop's indicator library is missing).
    virtual TrayPtr tray(std::string_view id) = 0;
    // Sets the application menu (an empty menu: no items). Fails when the
    // shell cannot make it.
    virtual quill::Status set_app_menu(const Menu& menu, MenuListener listener = {}) = 0;
    // The plugin registered under this name, or nullptr.
    virtual plugins::PluginCommands* plugin(std::string_view name) const = 0;
    // The plugin of exactly type T (its most-derived type), or nullptr.
    template <class T>
    T* plugin() const {
        return static_cast<T*>(plugin_of_type(std::type_index(typeid(T))));
    }
    // The configuration's settings for the plugin of this name (null when it
    // has none).
    virtual quill::json::Json plugin_settings(std::string_view name) const = 0;
    // Registers the persisted-scope plugin: restores the saved file scope
    // (".persisted-scope" in the data folder) into fs_scope() and saves the
    // scope after every later change. Fails when there is no data folder or
    // it was registered already.
    virtual quill::Status register_persisted_scope() = 0;

    template <class T>
    T* try_state() const {
        return states().template try_get<T>();
    }
    template <class T>
    T& state() const {
        T* s = try_state<T>();
        if (!s) quill::panic(std::string("state not managed: ") + typeid(T).name());
        return *s;
    }

private:
    // The plugin whose dynamic type is `type`, or nullptr (plugin<T>()).
    virtual plugins::PluginCommands* plugin_of_type(std::type_index type) const = 0;
};

}  // namespace shell

// The shell's application object on GTK: the AppHandle the rest of the
// program sees, the windows, the web context and the run loop. Private to
// shell/gtk.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gobj.hpp"
#include "main_thread.hpp"
#include "shell/app.hpp"
#include "shell/app_core.hpp"
#include "shell/call_gate.hpp"

namespace shell {

struct Builder::Parts {
    StateRegistry states;
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    std::vector<WindowEventListener> window_listeners;
    std::vector<plugins::PluginSpec> plugins;
    CommandHandler handler;
    SetupHook setup;
};

namespace gtk {
class GtkWindowImpl;
class GtkTray;
class MenuPlugin;

class ShellEvents : public Events {
public:
    explicit ShellEvents(App::Impl& app) : app_(app) {}
    bool emit_all(std::string_view event, const Json& payload) override;
    bool emit_to(std::string_view webview_label, std::string_view event, const Json& payload) override;
    void emit_all_confirmed(std::string_view event, const Json& payload, DeliveryReport report) override;
    void emit_to_confirmed(std::string_view webview_label, std::string_view event, const Json& payload,
                           DeliveryReport report) override;

private:
    App::Impl& app_;
};

class GtkDialogs : public Dialogs {
public:
    explicit GtkDialogs(App::Impl& app) : app_(app) {}
    std::optional<std::vector<std::filesystem::path>> pick(const OpenDialogOptions& options) override;
    std::optional<std::filesystem::path> save(const SaveDialogOptions& options) override;
    bool message(const MessageDialogOptions& options) override;
    void ask(const MessageDialogOptions& options, quill::OneshotSender<bool> answer) override;

    // Main thread: the application is going away. Every dialog shown ends
    // as if cancelled (a question as refused), and none is shown after.
    void close();

private:
    App::Impl& app_;
    bool closing_ = false;                      // main thread
    std::vector<GtkNativeDialog*> choosers_;    // main thread: running file choosers
    std::vector<GtkDialog*> messages_;          // main thread: running message dialogs
    std::vector<GtkWidget*> questions_;         // main thread: questions waiting for an answer
};
}  // namespace gtk

// The states, scopes, plugins and stores are the shell core's (AppCore);
// this adds the display: windows, dialogs, event delivery, tray, menus and
// the GTK main thread.
struct App::Impl final : AppCore {
    Impl(Context context, RunOptions options, Builder::Parts parts, quill::AppDirs dirs);
    ~Impl() override;

    // Main thread, before the application is freed: closes the gate, ends
    // the dialogs and what the plugins run for the pages, then waits for
    // the calls under way with the loop turning. False when some call was
    // still under way after the wait's bound: the application must then
    // not be freed.
    bool close_calls();

    // AppHandle
    Events& events() override { return events_; }
    Dialogs& dialogs() override { return dialogs_; }
    void exit(int code) override;
    void report_window_event(const WindowEvent& event) override;
    WindowPtr window(std::string_view label) override;
    std::vector<std::string> window_labels() const override;
    void run_on_main_thread(std::function<void()> task) override { main.post(std::move(task)); }
    TrayPtr tray(std::string_view id) override;
    quill::Status set_app_menu(const Menu& menu, MenuListener listener) override;

    // Main thread.
    quill::Status set_up_web_context();
    std::shared_ptr<gtk::GtkWindowImpl> create_window(const WindowConfig& config, bool automation_controlled);
    void window_event(const WindowEvent& event);
    void window_destroyed(gtk::GtkWindowImpl* window);
    // The page of this web view went away: every plugin drops what it runs
    // for it. Main thread.
    void page_gone(std::string_view webview_label);
    std::shared_ptr<gtk::GtkWindowImpl> window_of_view(WebKitWebView* view) const;
    std::shared_ptr<gtk::GtkWindowImpl> find_window(std::string_view label) const;
    void activate();
    // A later launch handed over its arguments (main thread).
    void second_instance(const std::vector<std::string>& args, const std::string& working_dir);
    const WindowConfig* window_config(std::string_view label) const;

    // constant after build
    gtk::MainThread main;
    Context context;
    RunOptions options;
    Builder::Parts parts;
    std::string invoke_key;
    gtk::gobj_ptr<GtkApplication> gapp;
    // The single-instance name is claimed (else every launch runs alone).
    bool unique = false;
    // This launch found a running instance and only hands its arguments on.
    bool remote = false;
    gtk::gobj_ptr<WebKitWebContext> web_context;
    gtk::gobj_ptr<WebKitUserContentManager> content;

    // The page's calls pass it while the application lives (shared: a task
    // holds its pass, not the application).
    const std::shared_ptr<CallGate> calls = CallGate::make();
    gtk::ShellEvents events_{*this};
    gtk::GtkDialogs dialogs_{*this};
    // The plugins that answer "plugin:" calls in their order (constant after
    // construction).
    std::vector<plugins::PluginCommands*> plugin_list;
    // The menu plugin, whose menus the tray plugin shows too.
    std::shared_ptr<gtk::MenuPlugin> menus;

    // Made at build when the configuration has a tray; constant afterwards.
    std::shared_ptr<gtk::GtkTray> tray_;

    mutable std::mutex windows_mutex;
    std::vector<std::shared_ptr<gtk::GtkWindowImpl>> windows;  // guarded by windows_mutex

    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_code{0};
    // main thread
    bool activated = false;
    bool start_failed = false;
    int automation_views = 0;
};

namespace gtk {
// The IPC bridge and the page scheme (ipc_bridge.cpp).
void handle_ipc_request(App::Impl& app, WebKitURISchemeRequest* request);
void handle_page_request(App::Impl& app, WebKitURISchemeRequest* request);
void handle_custom_request(App::Impl& app, const SchemeHandler& handler, WebKitURISchemeRequest* request);
// Automation mode (automation.cpp).
void enable_automation(App::Impl& app);
// Test builds with QUILLMARK_SNAPSHOT_DIR: saves <label>.png of the page,
// then runs `done` (at once when no picture is wanted).
bool snapshot_wanted(const App::Impl& app);
// How long a body sent in pieces may wait for its call or its next piece:
// 30 seconds; test builds take QUILLMARK_BODY_PATIENCE_MS.
std::chrono::milliseconds body_patience();
void snapshot(App::Impl& app, WebKitWebView* view, const std::string& label, std::function<void()> done);
}  // namespace gtk

}  // namespace shell

// A headless AppHandle for tests: no display, no GTK. Its states, scopes,
// persisted scope, plugins and stores are the shell core's (AppCore), as in
// the application; in place of the display it records events and channel
// messages, answers dialogs from a script, keeps windows and trays as
// records and runs main-thread tasks at once. The application folders lie
// below a folder of the test's.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/monotonic_clock.hpp"
#include "shell/app_core.hpp"
#include "shell/plugins/resource_table.hpp"
#include "shell/plugins/store.hpp"
#include "shell/scope/pattern_fs_scope.hpp"
#include "shell/standard_plugins.hpp"

namespace shell::testing {

struct EmittedEvent {
    std::string target;  // "*" for every window, else the web view's label
    std::string event;
    Json payload;
};

class RecordingEvents : public Events {
public:
    bool emit_all(std::string_view event, const Json& payload) override;
    bool emit_to(std::string_view webview_label, std::string_view event, const Json& payload) override;

    std::vector<EmittedEvent> taken();  // and forget them
    std::vector<EmittedEvent> snapshot() const;
    // Makes the next `n` emits fail (delivery failure), as a gone page would.
    void fail_next(int n);

private:
    mutable std::mutex mutex_;
    std::vector<EmittedEvent> events_;  // guarded by mutex_
    int fail_next_ = 0;                 // guarded by mutex_
};

class RecordingChannel : public Channel {
public:
    explicit RecordingChannel(std::uint32_t id) : id_(id) {}
    std::uint32_t id() const override { return id_; }
    bool send(const Json& message) override;

    std::vector<Json> messages() const;
    // After this, send() fails (the page went away).
    void close();

private:
    std::uint32_t id_;
    mutable std::mutex mutex_;
    std::vector<Json> messages_;  // guarded by mutex_
    bool closed_ = false;         // guarded by mutex_
};

// A page that takes nothing until told to: it records every message handed
// to it, and holds each one's "taken" until released.
class HeldChannel : public RecordingChannel {
public:
    using RecordingChannel::RecordingChannel;
    bool send_tracked(const Json& message, std::function<void()> taken) override;
    // Takes every message held, and every later one at once.
    void release();

private:
    std::mutex held_mutex_;
    bool holding_ = true;                       // guarded by held_mutex_
    std::vector<std::function<void()>> held_;  // guarded by held_mutex_
};

// Answers dialogs in order from a queue; an empty queue answers "cancelled".
class ScriptedDialogs : public Dialogs {
public:
    ScriptedDialogs() = default;
    // Waits for the answers still to come.
    ~ScriptedDialogs() override;

    void answer_pick(std::optional<std::vector<std::filesystem::path>> answer);
    void answer_save(std::optional<std::filesystem::path> answer);
    void answer_message(bool ok);
    // The next ask is answered `confirm` (none: the dialog goes away
    // unanswered) `after` it was shown, on a thread of its own. With a
    // clock set, the clock is moved on by `after` instead of waiting.
    void answer_ask(std::optional<bool> confirm, std::chrono::nanoseconds after);
    void set_clock(quill::ManualClock* clock);
    // Runs while an asked dialog is open, before it is answered (on the
    // answering thread).
    void while_open(std::function<void(const MessageDialogOptions&)> hook);

    std::optional<std::vector<std::filesystem::path>> pick(const OpenDialogOptions& options) override;
    std::optional<std::filesystem::path> save(const SaveDialogOptions& options) override;
    bool message(const MessageDialogOptions& options) override;
    void ask(const MessageDialogOptions& options, quill::OneshotSender<bool> answer) override;

    std::vector<std::string> asked_titles() const;
    // The options of every pick asked so far, in order.
    std::vector<OpenDialogOptions> asked_picks() const;
    // The options of every ask so far, in order.
    std::vector<MessageDialogOptions> asked_messages() const;

private:
    struct ScriptedAsk {
        std::optional<bool> confirm;
        std::chrono::nanoseconds after;
    };
    mutable std::mutex mutex_;
    std::deque<ScriptedAsk> asks_;
    std::vector<MessageDialogOptions> ask_options_;
    std::vector<std::thread> answering_;
    quill::ManualClock* clock_ = nullptr;
    std::function<void(const MessageDialogOptions&)> while_open_;
    std::deque<std::pair<bool, std::vector<std::filesystem::path>>> picks_;  // (chosen, paths)
    std::vector<OpenDialogOptions> pick_options_;
    std::deque<std::optional<std::filesystem::path>> saves_;
    std::deque<bool> messages_;
    std::vector<std::string> titles_;
};

// The page's scope as the shell keeps it, telling `journal` of each call
// ("forbid_file <path>", "allow_directory <path> recursive", ...).
class JournaledScope : public FsScope {
public:
    JournaledScope(FsScope& scope, std::function<void(std::string)> journal)
        : scope_(scope), journal_(std::move(journal)) {}
    void allow_file(const std::filesystem::path& path) override;
    void allow_directory(const std::filesystem::path& path, bool recursive) override;
    void forbid_file(const std::filesystem::path& path) override;
    void forbid_directory(const std::filesystem::path& path, bool recursive) override;
    bool is_allowed(const std::filesystem::path& path) const override { return scope_.is_allowed(path); }
    bool is_forbidden(const std::filesystem::path& path) const override { return scope_.is_forbidden(path); }
    void on_change(Listener listener) override { scope_.on_change(std::move(listener)); }

private:
    FsScope& scope_;
    const std::function<void(std::string)> journal_;
};

// A window without a display: records the calls made on it.
class HeadlessWindow : public Window {
public:
    explicit HeadlessWindow(std::string label, bool visible = false);
    const std::string& label() const override { return label_; }
    void show() override;
    void hide() override;
    void focus() override;
    void unminimize() override;
    void close() override;
    void set_title(std::string title) override;
    quill::Status set_theme(Theme theme) override;
    WindowState state() const override;
    // close() asks these first (close_requested): a prevented close keeps
    // the window; a close that goes through tells them "destroyed".
    void on_event(std::function<void(const WindowEvent& event)> listener) override;

    // "show", "hide", "focus", "unminimize", "close", "title", "theme",
    // "on_event".
    std::vector<std::string> calls() const;
    // Each on_event() is also told to `journal` ("window <label> on_event").
    void set_journal(std::function<void(std::string)> journal);
    // Makes set_theme fail with `message`.
    void refuse_theme(std::string message);

private:
    std::string label_;
    mutable std::mutex mutex_;
    WindowState state_;                 // guarded by mutex_
    std::vector<std::string> calls_;    // guarded by mutex_
    std::optional<std::string> refuse_theme_;  // guarded by mutex_
    std::vector<std::function<void(const WindowEvent&)>> listeners_;  // guarded by mutex_
    std::function<void(std::string)> journal_;                          // guarded by mutex_
};

// A tray icon without a desktop: keeps its menu; choose() plays a user's
// choice of an item to the listeners, on the calling thread.
class HeadlessTray : public TrayIcon {
public:
    explicit HeadlessTray(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    quill::Status set_menu(const Menu& menu) override;
    void on_menu_event(MenuListener listener) override;

    void choose(AppHandle& app, std::string_view item_id);
    std::optional<Menu> menu() const;
    // Makes set_menu fail with `message`.
    void refuse_menu(std::string message);
    // Each set_menu() is also told to `journal` ("tray <id> set_menu").
    void set_journal(std::function<void(std::string)> journal);

private:
    std::string id_;
    mutable std::mutex mutex_;
    std::optional<Menu> menu_;                 // guarded by mutex_
    std::vector<MenuListener> listeners_;      // guarded by mutex_
    std::optional<std::string> refuse_;        // guarded by mutex_
    std::function<void(std::string)> journal_;  // guarded by mutex_
};

class HeadlessApp : public AppCore {
public:
    // Application folders under `root` (data, config, cache and log below
    // it), with the `registered` plugins made over them (the store plugin
    // unless the test names others).
    explicit HeadlessApp(const std::filesystem::path& root,
                         std::vector<plugins::PluginSpec> registered = default_plugins());
    static std::vector<plugins::PluginSpec> default_plugins() { return {plugins::store_plugin()}; }

    Events& events() override { return events_; }
    Dialogs& dialogs() override { return dialogs_; }
    // The shell core's scope, through the journal.
    FsScope& fs_scope() override { return journaled_scope_; }
    void exit(int code) override;
    WindowPtr window(std::string_view label) override;
    std::vector<std::string> window_labels() const override;
    // Runs the task at once, on the calling thread.
    void run_on_main_thread(std::function<void()> task) override { task(); }
    // Calls the listeners added with on_window_event, at once, in order.
    void report_window_event(const WindowEvent& event) override;
    void on_window_event(std::function<void(AppHandle&, const WindowEvent&)> listener);
    TrayPtr tray(std::string_view id) override;
    quill::Status set_app_menu(const Menu& menu, MenuListener listener) override;
    // The shell core's, unless refused (refuse_persisted_scope).
    quill::Status register_persisted_scope() override;

    // Adds a window; a closed window is removed from the labels.
    std::shared_ptr<HeadlessWindow> add_window(std::string label, bool visible = false);
    std::shared_ptr<HeadlessTray> add_tray(std::string id);
    void add_plugin(std::shared_ptr<plugins::PluginCommands> plugin) { AppCore::add_plugin(std::move(plugin)); }
    void set_plugin_settings(std::string name, quill::json::Json settings) {
        AppCore::set_plugin_settings(std::move(name), std::move(settings));
    }

    // The shell calls of start-up in their order: the page scope's calls,
    // "register_persisted_scope", "tray <id> set_menu", "app_menu",
    // "window <label> on_event".
    std::vector<std::string> journal() const;
    // The saved scope as register_persisted_scope() restored it (none
    // before; empty lists for a missing or malformed file).
    std::optional<scope::PatternLists> restored_scope() const;
    std::optional<Menu> app_menu() const;
    // Make the next calls of these fail with `message`.
    void refuse_persisted_scope(std::string message);
    void refuse_app_menu(std::string message);

    template <class T>
    T& manage(std::shared_ptr<T> value) {
        return mutable_states().manage(std::move(value));
    }

    // Replaces the application folders (an empty one: the shell names none).
    void set_dirs(const quill::AppDirs& dirs) { AppCore::set_dirs(dirs); }

    RecordingEvents& recorded_events() { return events_; }
    ScriptedDialogs& scripted_dialogs() { return dialogs_; }
    // The registered store plugin (a fatal fault when there is none).
    plugins::StorePlugin& store_plugin();
    std::optional<int> exit_code() const;

private:
    RecordingEvents events_;
    ScriptedDialogs dialogs_;
    JournaledScope journaled_scope_;
    mutable std::mutex windows_mutex_;
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;  // guarded by windows_mutex_
    mutable std::mutex exit_mutex_;
    std::optional<int> exit_code_;
    std::mutex listeners_mutex_;
    std::vector<std::function<void(AppHandle&, const WindowEvent&)>> listeners_;  // guarded by listeners_mutex_

    void note(std::string entry);
    mutable std::mutex shell_mutex_;
    std::vector<std::string> journal_;                             // guarded by shell_mutex_
    std::vector<std::shared_ptr<HeadlessTray>> trays_;             // guarded by shell_mutex_
    std::optional<Menu> app_menu_;                                 // guarded by shell_mutex_
    std::optional<std::string> refuse_persisted_, refuse_app_menu_;  // guarded by shell_mutex_
};

}  // namespace shell::testing

/*
 * Stands in for the display, the page and the user, so that tests can drive the shell core and see
 * what it did. A test scripts input first (queued dialog answers, refusals, failing emits); calls
 * then consume it and leave records, which the test reads back as copies. Recorded state sits
 * behind mutexes, and the listeners and journal callbacks of windows and trays run after the
 * object's own mutex is released, so they may call back in. Scope calls, menu changes and window
 * listener registrations end in one HeadlessApp journal, which shows their order across objects.
 */
#include "headless_app.hpp"

#include "shell/plugins/plugin_command.hpp"
#include "shell/scope/persisted_scope.hpp"

namespace shell::testing {
namespace fs = std::filesystem;

bool RecordingEvents::emit_all(std::string_view event, const Json& payload) {
    return emit_to("*", event, payload);
}

bool RecordingEvents::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
    // A failed emit leaves no record: after fail_next(2) two emits, broadcast or targeted, return
    // false and the third is stored.
    if (fail_next_ > 0) {
        --fail_next_;
        return false;
    }
    events_.push_back({std::string(label), std::string(event), payload});
    return true;
}

std::vector<EmittedEvent> RecordingEvents::taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

std::vector<EmittedEvent> RecordingEvents::snapshot() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void RecordingEvents::fail_next(int n) {
    std::lock_guard lock(mutex_);
    fail_next_ = n;
}

bool RecordingChannel::send(const Json& message) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    messages_.push_back(message);
    return true;
}

std::vector<Json> RecordingChannel::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void RecordingChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool HeldChannel::send_tracked(const Json& message, std::function<void()> taken) {
    const bool sent = send(message);
    // The message has already gone through send(); only its callback may wait. Choosing between
    // queue and call under the lock that release() takes means no callback can be queued after
    // release() has emptied the list.
    std::lock_guard lock(held_mutex_);
    if (holding_) held_.push_back(std::move(taken));
    else taken();
    return sent;
}

void HeldChannel::release() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(held_mutex_);
        holding_ = false;
        held.swap(held_);
    }
    // Run unlocked, so a callback may itself call send_tracked(), which by now runs its own
    // callback at once.
    for (auto& taken : held) taken();
}

void ScriptedDialogs::answer_pick(std::optional<std::vector<fs::path>> answer) {
    std::lock_guard lock(mutex_);
    // The flag keeps a cancelled dialog apart from one confirmed with nothing selected:
    // answer_pick(std::nullopt) makes pick() return no value, while an empty vector makes it
    // return an empty list.
    if (answer) picks_.emplace_back(true, std::move(*answer));
    else picks_.emplace_back(false, std::vector<fs::path>{});
}
void ScriptedDialogs::answer_save(std::optional<fs::path> answer) {
    std::lock_guard lock(mutex_);
    saves_.push_back(std::move(answer));
}
void ScriptedDialogs::answer_message(bool ok) {
    std::lock_guard lock(mutex_);
    messages_.push_back(ok);
}

std::optional<std::vector<fs::path>> ScriptedDialogs::pick(const OpenDialogOptions& options) {
    std::lock_guard lock(mutex_);
    titles_.push_back(options.title);
    pick_options_.push_back(options);
    if (picks_.empty()) return std::nullopt;
    auto [chosen, paths] = std::move(picks_.front());
    picks_.pop_front();
    if (!chosen) return std::nullopt;
    return std::optional<std::vector<fs::path>>(std::move(paths));
}

std::optional<fs::path> ScriptedDialogs::save(const SaveDialogOptions& options) {
    std::lock_guard lock(mutex_);
    titles_.push_back(options.title);
    if (saves_.empty()) return std::nullopt;
    auto a = std::move(saves_.front());
    saves_.pop_front();
    return a;
}

bool ScriptedDialogs::message(const MessageDialogOptions& options) {
    std::lock_guard lock(mutex_);
    titles_.push_back(options.title);
    if (messages_.empty()) return false;
    bool a = messages_.front();
    messages_.pop_front();
    return a;
}

ScriptedDialogs::~ScriptedDialogs() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(answering_);
    }
    // Joined without the lock, because a thread still in its while_open() hook may call
    // asked_titles() or another locking method and would otherwise never finish. Destroying a
    // std::thread that is still joinable ends the process, so none may be left out.
    for (auto& t : threads) t.join();
}

void ScriptedDialogs::answer_ask(std::optional<bool> confirm, std::chrono::nanoseconds after) {
    std::lock_guard lock(mutex_);
    asks_.push_back({confirm, after});
}

void ScriptedDialogs::set_clock(quill::ManualClock* clock) {
    std::lock_guard lock(mutex_);
    // Kept as a bare pointer and copied into each answering thread, so the clock must outlive
    // those threads; a change here affects later asks only.
    clock_ = clock;
}

void ScriptedDialogs::while_open(std::function<void(const MessageDialogOptions&)> hook) {
    std::lock_guard lock(mutex_);
    while_open_ = std::move(hook);
}

void ScriptedDialogs::ask(const MessageDialogOptions& options, quill::OneshotSender<bool> answer) {
    std::lock_guard lock(mutex_);
    titles_.push_back(options.title);
    ask_options_.push_back(options);
    // With nothing scripted the dialog answers false without delay; this differs from
    // answer_ask(std::nullopt, ...), after which nothing is sent at all.
    ScriptedAsk script{false, {}};
    if (!asks_.empty()) {
        script = asks_.front();
        asks_.pop_front();
    }
    // Answers on a thread, so ask() need not wait for the answer. Script, options, clock and hook
    // are captured by value, so the thread reads no member and needs no lock; the hook finishes
    // before the delay starts.
    answering_.emplace_back([script, options, clock = clock_, hook = while_open_,
                             sender = std::move(answer)]() mutable {
        if (hook) hook(options);
        if (clock) clock->advance(script.after);
        else std::this_thread::sleep_for(script.after);
        if (script.confirm) sender.send(*script.confirm);
        // else: the sender goes unsent, as with a dialog that vanished
    });
}

std::vector<MessageDialogOptions> ScriptedDialogs::asked_messages() const {
    std::lock_guard lock(mutex_);
    return ask_options_;
}

std::vector<std::string> ScriptedDialogs::asked_titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
}

std::vector<OpenDialogOptions> ScriptedDialogs::asked_picks() const {
    std::lock_guard lock(mutex_);
    return pick_options_;
}

void JournaledScope::allow_file(const fs::path& path) {
    // Journaled before forwarding, so entries that the scope's change listeners might add come
    // after the call that led to them. The journal is called unchecked and must not be empty.
    journal_("allow_file " + path.string());
    scope_.allow_file(path);
}
void JournaledScope::allow_directory(const fs::path& path, bool recursive) {
    journal_("allow_directory " + path.string() + (recursive ? " recursive" : ""));
    scope_.allow_directory(path, recursive);
}
void JournaledScope::forbid_file(const fs::path& path) {
    journal_("forbid_file " + path.string());
    scope_.forbid_file(path);
}
void JournaledScope::forbid_directory(const fs::path& path, bool recursive) {
    journal_("forbid_directory " + path.string() + (recursive ? " recursive" : ""));
    scope_.forbid_directory(path, recursive);
}

namespace {
CoreOptions headless_options(const fs::path& root) {
    CoreOptions options;
    options.dirs.data = root / "data";
    // Data and local data share one folder and the logs lie inside it: for root /t both are
    // /t/data and the log folder is /t/data/logs.
    options.dirs.local_data = options.dirs.data;
    options.dirs.config = root / "config";
    options.dirs.cache = root / "cache";
    options.dirs.log = options.dirs.data / "logs";
    options.app_info.shell_version = std::string(k_shell_version);
    return options;
}
}  // namespace

HeadlessApp::HeadlessApp(const fs::path& root, std::vector<plugins::PluginSpec> registered)
    : AppCore(headless_options(root), StateRegistry{}),
      journaled_scope_(page_scope(), [this](std::string entry) { note(std::move(entry)); }) {
    // Done in the body, when the members exist: plugins installed any earlier could reach
    // fs_scope() or the journal before these were built.
    install_plugins({}, std::move(registered));
}

plugins::StorePlugin& HeadlessApp::store_plugin() {
    auto* stores = plugin<plugins::StorePlugin>();
    if (!stores) quill::panic("the headless application has no store plugin");
    return *stores;
}

void HeadlessApp::note(std::string entry) {
    std::lock_guard lock(shell_mutex_);
    journal_.push_back(std::move(entry));
}

std::vector<std::string> HeadlessApp::journal() const {
    std::lock_guard lock(shell_mutex_);
    return journal_;
}

std::shared_ptr<HeadlessTray> HeadlessApp::add_tray(std::string id) {
    auto tray = std::make_shared<HeadlessTray>(std::move(id));
    // Set before the tray is published in trays_, so no set_menu() made through tray() goes
    // unrecorded. The callback holds `this`, so a tray kept longer than the application must not
    // be given a menu.
    tray->set_journal([this](std::string entry) { note(std::move(entry)); });
    std::lock_guard lock(shell_mutex_);
    trays_.push_back(tray);
    return tray;
}

TrayPtr HeadlessApp::tray(std::string_view id) {
    std::lock_guard lock(shell_mutex_);
    for (auto& t : trays_)
        if (t->id() == id) return t;
    return nullptr;
}

quill::Status HeadlessApp::set_app_menu(const Menu& menu, MenuListener) {
    std::lock_guard lock(shell_mutex_);
    // A refusal stays in force for later calls too, and leaves the previous menu and the journal
    // untouched.
    if (refuse_app_menu_) return quill::fail(*refuse_app_menu_);
    // Written directly, since note() would lock shell_mutex_ a second time and deadlock.
    journal_.push_back("app_menu");
    app_menu_ = menu;
    return {};
}

std::optional<Menu> HeadlessApp::app_menu() const {
    std::lock_guard lock(shell_mutex_);
    return app_menu_;
}

void HeadlessApp::refuse_app_menu(std::string message) {
    std::lock_guard lock(shell_mutex_);
    refuse_app_menu_ = std::move(message);
}

quill::Status HeadlessApp::register_persisted_scope() {
    {
        std::lock_guard lock(shell_mutex_);
        if (refuse_persisted_) return quill::fail(*refuse_persisted_);
    }
    if (auto r = AppCore::register_persisted_scope(); !r) return r;
    note("register_persisted_scope");
    return {};
}

std::optional<scope::PatternLists> HeadlessApp::restored_scope() const {
    auto persisted = persisted_scope();
    if (!persisted) return std::nullopt;
    return persisted->restored();
}

void HeadlessApp::refuse_persisted_scope(std::string message) {
    std::lock_guard lock(shell_mutex_);
    refuse_persisted_ = std::move(message);
}

quill::Status HeadlessTray::set_menu(const Menu& menu) {
    std::function<void(std::string)> journal;
    {
        std::lock_guard lock(mutex_);
        if (refuse_) return quill::fail(*refuse_);
        menu_ = menu;
        // Copied out and called after the lock ends, so the journal may use this tray again. A
        // refused menu returns before this point, with the old menu kept and nothing journaled.
        journal = journal_;
    }
    if (journal) journal("tray " + id_ + " set_menu");
    return {};
}

void HeadlessTray::set_journal(std::function<void(std::string)> journal) {
    std::lock_guard lock(mutex_);
    journal_ = std::move(journal);
}

void HeadlessTray::on_menu_event(MenuListener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void HeadlessTray::choose(AppHandle& app, std::string_view item_id) {
    std::vector<MenuListener> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    // Works on a copy, so a listener may add another listener or replace the menu; one added now
    // hears only later choices. The id is not checked against the menu.
    for (auto& l : listeners) l(app, item_id);
}

std::optional<Menu> HeadlessTray::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

void HeadlessTray::refuse_menu(std::string message) {
    std::lock_guard lock(mutex_);
    refuse_ = std::move(message);
}

void HeadlessApp::exit(int code) {
    std::lock_guard lock(exit_mutex_);
    // The first code stays: exit(0) followed by exit(3) leaves 0. Nothing is terminated, so the
    // caller runs on after exit().
    if (!exit_code_) exit_code_ = code;
}

std::optional<int> HeadlessApp::exit_code() const {
    std::lock_guard lock(exit_mutex_);
    return exit_code_;
}

void HeadlessApp::on_window_event(std::function<void(AppHandle&, const WindowEvent&)> listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

void HeadlessApp::report_window_event(const WindowEvent& event) {
    std::vector<std::function<void(AppHandle&, const WindowEvent&)>> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (auto& listener : listeners) listener(*this, event);
}

}  // namespace shell::testing

namespace shell::testing {

HeadlessWindow::HeadlessWindow(std::string label, bool visible) : label_(std::move(label)) {
    state_.exists = true;
    state_.visible = visible;
}

void HeadlessWindow::show() {
    std::lock_guard lock(mutex_);
    calls_.push_back("show");
    if (state_.exists) state_.visible = true;
}
void HeadlessWindow::hide() {
    std::lock_guard lock(mutex_);
    calls_.push_back("hide");
    if (state_.exists) state_.visible = false;
}
void HeadlessWindow::focus() {
    std::lock_guard lock(mutex_);
    calls_.push_back("focus");
    if (state_.exists) state_.focused = true;
}
void HeadlessWindow::unminimize() {
    std::lock_guard lock(mutex_);
    calls_.push_back("unminimize");
    state_.minimized = false;
}
// Asks, decides, then announces, with the lock dropped while listeners run so that they can call
// this window. A listener that hides instead of closing calls hide() and prevents the request: the
// window then still exists, invisible, and no destroyed event follows.
void HeadlessWindow::close() {
    std::vector<std::function<void(const WindowEvent&)>> listeners;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("close");
        if (!state_.exists) return;
        listeners = listeners_;
    }
    WindowEvent request{WindowEvent::Kind::close_requested, label_};
    for (auto& l : listeners) l(request);
    if (request.close_prevented()) return;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the destroyed event, so a listener that looks the window up by its label
        // no longer finds it.
        state_.exists = false;
        state_.visible = false;
    }
    WindowEvent gone{WindowEvent::Kind::destroyed, label_};
    for (auto& l : listeners) l(gone);
}
void HeadlessWindow::on_event(std::function<void(const WindowEvent&)> listener) {
    std::function<void(std::string)> journal;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("on_event");
        listeners_.push_back(std::move(listener));
        journal = journal_;
    }
    if (journal) journal("window " + label_ + " on_event");
}
void HeadlessWindow::set_journal(std::function<void(std::string)> journal) {
    std::lock_guard lock(mutex_);
    journal_ = std::move(journal);
}
void HeadlessWindow::set_title(std::string title) {
    std::lock_guard lock(mutex_);
    calls_.push_back("title");
    state_.title = std::move(title);
}
quill::Status HeadlessWindow::set_theme(Theme theme) {
    std::lock_guard lock(mutex_);
    calls_.push_back("theme");
    // A refused theme still shows up in calls(), but the state keeps the old one.
    if (refuse_theme_) return quill::fail(*refuse_theme_);
    state_.theme = theme;
    return {};
}
WindowState HeadlessWindow::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}
std::vector<std::string> HeadlessWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
void HeadlessWindow::refuse_theme(std::string message) {
    std::lock_guard lock(mutex_);
    refuse_theme_ = std::move(message);
}

std::shared_ptr<HeadlessWindow> HeadlessApp::add_window(std::string label, bool visible) {
    auto w = std::make_shared<HeadlessWindow>(std::move(label), visible);
    // As with trays, the callback refers to this application, so on_event() must not be called on
    // a window that outlives it.
    w->set_journal([this](std::string entry) { note(std::move(entry)); });
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(w);
    return w;
}

WindowPtr HeadlessApp::window(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    // Closed windows stay in windows_ and are skipped here, so a label can be used again: after
    // closing "main" and adding another "main", the new one is returned. state() takes the
    // window's lock inside windows_mutex_, so nothing may call this while holding a window's lock.
    for (auto& w : windows_)
        if (w->label() == label && w->state().exists) return w;
    return nullptr;
}

std::vector<std::string> HeadlessApp::window_labels() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::string> out;
    for (auto& w : windows_)
        if (w->state().exists) out.push_back(w->label());
    return out;
}

}  // namespace shell::testing

#include "headless_app.hpp"

namespace shell::testing {
namespace fs = std::filesystem;

bool RecordingEvents::emit_all(std::string_view event, const Json& payload) {
    return emit_to("*", event, payload);
}

bool RecordingEvents::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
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

void ScriptedDialogs::answer_pick(std::optional<std::vector<fs::path>> answer) {
    std::lock_guard lock(mutex_);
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

std::vector<std::string> ScriptedDialogs::asked_titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
}

std::vector<OpenDialogOptions> ScriptedDialogs::asked_picks() const {
    std::lock_guard lock(mutex_);
    return pick_options_;
}

bool MemoryFsScope::covers(const Entry& e, const fs::path& p) {
    if (p == e.path) return true;
    if (!e.directory) return false;
    auto rel = p.lexically_relative(e.path);
    if (rel.empty() || *rel.begin() == "..") return false;
    return e.recursive || std::distance(rel.begin(), rel.end()) == 1;
}

void MemoryFsScope::allow_file(const fs::path& path) {
    {
        std::lock_guard lock(mutex_);
        allowed_.push_back({path.lexically_normal(), false, false});
    }
    changed();
}
void MemoryFsScope::allow_directory(const fs::path& path, bool recursive) {
    {
        std::lock_guard lock(mutex_);
        allowed_.push_back({path.lexically_normal(), true, recursive});
    }
    changed();
}
void MemoryFsScope::forbid_file(const fs::path& path) {
    {
        std::lock_guard lock(mutex_);
        forbidden_.push_back({path.lexically_normal(), false, false});
    }
    changed();
}
void MemoryFsScope::forbid_directory(const fs::path& path, bool recursive) {
    {
        std::lock_guard lock(mutex_);
        forbidden_.push_back({path.lexically_normal(), true, recursive});
    }
    changed();
}

bool MemoryFsScope::is_forbidden(const fs::path& path) const {
    const auto p = path.lexically_normal();
    std::lock_guard lock(mutex_);
    for (const auto& e : forbidden_)
        if (covers(e, p)) return true;
    return false;
}

bool MemoryFsScope::is_allowed(const fs::path& path) const {
    if (is_forbidden(path)) return false;
    const auto p = path.lexically_normal();
    std::lock_guard lock(mutex_);
    for (const auto& e : allowed_)
        if (covers(e, p)) return true;
    return false;
}

void MemoryFsScope::on_change(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void MemoryFsScope::changed() {
    std::vector<Listener> copy;
    {
        std::lock_guard lock(mutex_);
        copy = listeners_;
    }
    for (auto& l : copy) l();
}

HeadlessApp::HeadlessApp(const fs::path& root) {
    dirs_.data = root / "data";
    dirs_.local_data = dirs_.data;
    dirs_.config = root / "config";
    dirs_.cache = root / "cache";
    dirs_.log = dirs_.data / "logs";
    stores_ = std::make_unique<plugins::StorePlugin>(resources_, dirs_.data);
}

quill::Result<std::optional<quill::json::Json>> HeadlessApp::store_value(std::string_view store, std::string_view key) {
    return stores_->value(store, key);
}

void HeadlessApp::exit(int code) {
    std::lock_guard lock(exit_mutex_);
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
void HeadlessWindow::close() {
    std::lock_guard lock(mutex_);
    calls_.push_back("close");
    state_.exists = false;
    state_.visible = false;
}
void HeadlessWindow::set_title(std::string title) {
    std::lock_guard lock(mutex_);
    calls_.push_back("title");
    state_.title = std::move(title);
}
quill::Status HeadlessWindow::set_theme(Theme theme) {
    std::lock_guard lock(mutex_);
    calls_.push_back("theme");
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
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(w);
    return w;
}

WindowPtr HeadlessApp::window(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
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

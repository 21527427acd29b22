// The real shell on a display (Xvfb): the page's plugin calls when the
// application goes away. A call under way when the application is
// destroyed ends on live state, and the application is freed only after
// it; a call the page makes once the application is closing is refused
// without reaching its plugin; a call waiting in a dialog when the
// application exits ends with the dialog cancelled, and the exit goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app_config/app_config.hpp"
#include "app_config/frontend_assets.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "app_impl.hpp"
#include "window_impl.hpp"
#include "shell/app.hpp"
#include "shell/ipc_protocol.hpp"
#include "eventually.hpp"
#include "temp_home.hpp"

namespace shell {
namespace {
using namespace std::chrono_literals;
using plugins::Json;

using quill::testing::eventually;

// Runs `f` on the main thread, giving up after `patience` (a main thread
// that no longer turns its loop must not hang the test).
template <class F>
auto on_main_for(F f, std::chrono::milliseconds patience = 5s) -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    gtk::MainThread::queue([task] { (*task)(); });
    if (future.wait_for(patience) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// The test's plugin, "probe": calls that wait on a latch the test opens,
// a call that counts its runs, and calls that wait in the shell's dialogs.
class ProbePlugin final : public plugins::PluginCommands {
public:
    std::string_view name() const override { return "probe"; }

    plugins::PluginResult call(const plugins::PluginCall& c) override {
        if (c.command == "count") return plugins::reply(++counted_);
        if (c.command == "wait") {
            {
                std::unique_lock lock(mutex_);
                entered_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
            // After the wait the call uses the application, as a call that
            // ends while it closes does: freed, this is a use after free.
            const bool found = c.app.plugin("probe") == this;
            const bool windows = !c.app.window_labels().empty();
            const bool folders = !c.app.dirs().data.empty();
            std::lock_guard lock(mutex_);
            finished_ = true;
            saw_live_state_ = found && windows && folders;
            changed_.notify_all();
            return plugins::reply("done");
        }
        if (c.command == "pick" || c.command == "message" || c.command == "ask") {
            {
                std::lock_guard lock(mutex_);
                entered_ = true;
                changed_.notify_all();
            }
            std::string answer;
            if (c.command == "pick") {
                OpenDialogOptions options;
                options.title = "Probe";
                options.parent = "main";
                answer = c.app.dialogs().pick(options) ? "picked" : "cancelled";
            } else {
                MessageDialogOptions options;
                options.title = "Probe";
                options.parent = "main";
                options.message = "Go on?";
                options.cancel_label = "No";
                if (c.command == "message") {
                    answer = c.app.dialogs().message(options) ? "confirmed" : "cancelled";
                } else {
                    auto [sender, receiver] = quill::oneshot<bool>();
                    c.app.dialogs().ask(options, std::move(sender));
                    auto r = receiver.recv();
                    answer = !r ? "refused" : *r ? "granted" : "cancelled";
                }
            }
            std::lock_guard lock(mutex_);
            finished_ = true;
            answer_ = answer;
            changed_.notify_all();
            return plugins::reply(answer);
        }
        return plugins::not_mine();
    }

    bool wait_entered(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int counted() const { return counted_.load(); }
    bool finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    bool saw_live_state() const {
        std::lock_guard lock(mutex_);
        return saw_live_state_;
    }
    std::string answer() const {
        std::lock_guard lock(mutex_);
        return answer_;
    }

private:
    std::atomic<int> counted_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false, finished_ = false, saw_live_state_ = false;  // guarded by mutex_
    std::string answer_;                                                                    // guarded by mutex_
};

// The generated permissions, with the probe's commands granted too.
class ProbeAcl final : public CommandAcl {
public:
    explicit ProbeAcl(std::shared_ptr<const CommandAcl> rest) : rest_(std::move(rest)) {}
    quill::Status check(const AclRequest& request) const override {
        if (request.command_key.starts_with("plugin:probe|")) return {};
        return rest_ ? rest_->check(request) : quill::fail("not allowed");
    }
    quill::Result<GrantedScopes> authorize(const AclRequest& request) const override {
        if (request.command_key.starts_with("plugin:probe|")) return GrantedScopes{};
        return rest_ ? rest_->authorize(request) : quill::fail("not allowed");
    }

private:
    std::shared_ptr<const CommandAcl> rest_;
};

Context probe_context() {
    Context c = quill::app_config::build_generated_context(quill::app_config::asset_table());
    c.acl = std::make_shared<ProbeAcl>(c.acl);
    return c;
}

// Main thread: whether the view shows the application's page, loaded.
bool page_loaded(gtk::GtkWindowImpl& window) {
    WebKitWebView* view = window.view();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return view && uri && ipc::is_app_page(uri, k_page_origin) && !webkit_web_view_is_loading(view) &&
           gtk_widget_get_mapped(GTK_WIDGET(view));
}

// The page calls `command` through the bridge and shows the outcome as
// its title: "ok <reply>" or "error <message>".
std::string page_call(std::string_view command) {
    return "window.__QUILL__.invoke('" + std::string(command) +
           "').then(r => { document.title = 'ok ' + JSON.stringify(r); },"
           " e => { document.title = 'error ' + String(e); })";
}

// Main thread: whether a dialog is on the screen.
bool dialog_shown() {
    bool shown = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) shown |= GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data));
    g_list_free(all);
    return shown;
}

// What the application's scenario saw from its blocking thread.
struct Started {
    std::atomic<bool> loaded{false}, entered{false}, dialog{false};
    std::shared_ptr<gtk::GtkWindowImpl> main;
    std::shared_ptr<CallGate> gate;
};

// Builds the application with the probe; once the main window shows the
// page, the page calls `command` and, once the probe has it (and, with
// `in_dialog`, its dialog is on the screen), the application is asked to
// exit. run() then returns; the caller destroys the application.
std::unique_ptr<App> run_until_exit(const std::shared_ptr<ProbePlugin>& probe, std::string_view command,
                                    Started& started, bool in_dialog = false) {
    Builder builder;
    builder.plugin(probe);
    builder.setup([&started, probe, command = std::string(command), in_dialog](AppHandle& handle) -> quill::Status {
        auto* impl = &static_cast<App::Impl&>(handle);
        started.gate = impl->calls;
        quill::Runtime::global().spawn_blocking([impl, &started, probe, command, in_dialog] {
            auto main = impl->find_window("main");
            if (main) {
                main->show();
                started.loaded = eventually([&] { return impl->main.call([&] { return page_loaded(*main); }); });
            }
            if (started.loaded) {
                started.main = main;
                main->deliver(page_call(command));
                started.entered = probe->wait_entered(20s);
                if (in_dialog) started.dialog = eventually([&] { return impl->main.call(dialog_shown); });
            }
            impl->exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(probe_context());
    EXPECT_TRUE(app) << app.error();
    if (!app) return nullptr;
    EXPECT_EQ((*app)->run(nullptr), 0);
    return std::move(*app);
}

std::string title_of(gtk::GtkWindowImpl& window) {
    const char* t = window.view() ? webkit_web_view_get_title(window.view()) : nullptr;
    return t ? t : "";
}

TEST(ExitCalls, ACallUnderWayKeepsTheApplicationAndACallAfterTheCloseIsRefused) {
    quill::testing::TempHome home;
    auto probe = std::make_shared<ProbePlugin>();
    Started started;
    auto app = run_until_exit(probe, "plugin:probe|wait", started);
    ASSERT_TRUE(app);
    ASSERT_TRUE(started.loaded);
    ASSERT_TRUE(started.entered);
    ASSERT_FALSE(probe->finished());

    // While the application is being destroyed, the page (still shown) calls
    // again; then the waiting call is let go.
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyed_before_release{false};
    std::string refusal;
    std::thread other([&] {
        eventually([&] { return started.gate->closed(); });
        auto main = started.main;
        auto asked = on_main_for([&] { return main->deliver(page_call("plugin:probe|count")); });
        if (asked && *asked)
            eventually([&] {
                auto title = on_main_for([&] { return title_of(*main); });
                if (title && title->starts_with("error ")) refusal = *title;
                return title && title->starts_with("error ");
            });
        std::this_thread::sleep_for(200ms);
        destroyed_before_release = destroyed.load();
        probe->release();
    });
    app.reset();
    destroyed = true;
    other.join();
    started.main.reset();

    EXPECT_FALSE(destroyed_before_release) << "the application was freed under a call still running";
    EXPECT_TRUE(probe->finished());
    EXPECT_TRUE(probe->saw_live_state());
    EXPECT_EQ(refusal, "error " + std::string(k_closing_message));
    EXPECT_EQ(probe->counted(), 0) << "a call after the close reached its plugin";
}

// A call waiting in each kind of dialog when the page asks to exit: the
// dialog ends as cancelled (the question as refused) and the exit goes on.
// A dialog left open would hold the exit: after a while the test answers it
// itself, and the test fails.
TEST(ExitCalls, ACallWaitingInADialogEndsCancelledAtExit) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"pick", "cancelled"}, {"message", "cancelled"}, {"ask", "refused"}};
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        quill::testing::TempHome home;
        auto probe = std::make_shared<ProbePlugin>();
        Started started;
        std::atomic<bool> ran{false}, answered_by_test{false};
        // Answers, from the main loop, a dialog still open after 15 s.
        std::thread watchdog([&] {
            for (int i = 0; i < 600 && !ran; ++i) std::this_thread::sleep_for(25ms);
            if (ran) return;
            on_main_for(
                [&] {
                    GList* all = gtk_window_list_toplevels();
                    for (GList* l = all; l; l = l->next)
                        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
                            answered_by_test = true;
                            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
                        }
                    g_list_free(all);
                    return true;
                },
                30s);
        });
        auto app = run_until_exit(probe, "plugin:probe|" + command, started, true);
        ran = true;
        watchdog.join();
        ASSERT_TRUE(app);
        ASSERT_TRUE(started.loaded);
        ASSERT_TRUE(started.entered);
        EXPECT_TRUE(started.dialog) << "the dialog came on the screen before the exit";
        app.reset();
        started.main.reset();
        EXPECT_FALSE(answered_by_test) << "the dialog held the exit until someone answered it";
        EXPECT_TRUE(probe->finished());
        EXPECT_EQ(probe->answer(), expected);
    }
}

}  // namespace
}  // namespace shell

// The real shell on a display (Xvfb): the configured windows, window calls
// from other threads, close-requested with prevent, the setup hook and the
// exit code.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <thread>

#include "app_config/app_config.hpp"
#include "app_config/frontend_assets.hpp"
#include "core/runtime.hpp"
#include "lib/setup_hook.hpp"
#include "shell/app.hpp"
#include "shell/scope/persisted_scope.hpp"
#include "windows/windows.hpp"

namespace shell {
namespace {
using namespace std::chrono_literals;

// Polls `done` on this (non-main) thread, up to a generous limit.
template <class F>
bool eventually(F done) {
    // The limit is 400 tries of 25 ms, about 10 seconds. A caller that ignores the false of a
    // timeout goes on to read the state, and the expectations on that state then fail.
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

Context context() { return quill::app_config::build_generated_context(quill::app_config::asset_table()); }

// The main thread sits in run() while a task of the setup hook drives the windows and copies their
// states into `seen`. The expectations come after run() has returned, which the task brings about
// as its last act.
TEST(ShellWindows, ConfiguredWindowsCallsAndExit) {
    std::vector<std::string> events;
    std::mutex events_mutex;
    std::optional<RunEvent> last_event;
    std::atomic<bool> setup_ran{false};
    struct Seen {
        WindowState splash, main, main_after_theme, main_after_close;
        std::vector<std::string> labels, labels_after;
        bool prevented_close_kept_main = false;
    } seen;

    Builder builder;
    builder.on_window_event([&](AppHandle&, const WindowEvent& e) {
        std::lock_guard lock(events_mutex);
        if (e.kind == WindowEvent::Kind::close_requested) {
            events.push_back("close " + e.label);
            // Only the main window's close is prevented. The splash goes on to be destroyed, so
            // the two windows show both outcomes of one listener.
            if (e.label == "main") e.prevent_close();
        }
        if (e.kind == WindowEvent::Kind::destroyed) events.push_back("destroyed " + e.label);
    });
    builder.setup([&](AppHandle& app) -> quill::Status {
        setup_ran = true;
        // The checks run off the main thread, as commands' tasks do.
        quill::Runtime::global().spawn_blocking([&app, &seen] {
            seen.labels = app.window_labels();
            auto splash = app.window("splashscreen");
            auto main = app.window("main");
            if (!splash || !main) {
                // Without this exit the main loop would have nothing to end it. Code 3 then fails
                // the comparison with 7 below.
                app.exit(3);
                return;
            }
            eventually([&] { return splash->state().visible; });
            seen.splash = splash->state();
            // Read before the splash is closed, as that step also shows the main window, and the
            // test wants to see it still hidden.
            seen.main = main->state();
            main->set_theme(Theme::dark).value();
            // Read without polling, so the theme has to be in the state by the time set_theme
            // returns.
            seen.main_after_theme = main->state();
            quill::windows::close_splashscreen(app);
            // Waits for both effects, the splash gone and the main window shown, before the labels
            // are read.
            eventually([&] { return !app.window("splashscreen") && main->state().visible; });
            seen.labels_after = app.window_labels();
            main->close();  // the listener keeps it open
            // The expected result is that nothing changes, so there is no condition to poll for;
            // the pause gives the close request time to be handled.
            std::this_thread::sleep_for(100ms);
            seen.main_after_close = main->state();
            // Code 7 differs from the 3 used above and from the 1 of a failed setup, so it can
            // only come from a task that got this far.
            app.exit(7);
        });
        return {};
    });
    auto app = std::move(builder).build(context());
    ASSERT_TRUE(app) << app.error();
    const int code = (*app)->run([&](AppHandle&, const RunEvent& e) { last_event = e; });

    EXPECT_TRUE(setup_ran);
    EXPECT_EQ(code, 7);
    // An assertion, since the two lines after it dereference the optional.
    ASSERT_TRUE(last_event);
    EXPECT_EQ(last_event->kind, RunEvent::Kind::exit);
    EXPECT_EQ(last_event->exit_code, 7);
    // The order counts as well: the splash comes before the main window.
    EXPECT_EQ(seen.labels, (std::vector<std::string>{"splashscreen", "main"}));

    EXPECT_TRUE(seen.splash.visible);
    EXPECT_FALSE(seen.splash.decorated);
    EXPECT_FALSE(seen.splash.resizable);
    EXPECT_TRUE(seen.splash.skip_taskbar);
    EXPECT_EQ(seen.splash.width, 420);
    EXPECT_EQ(seen.splash.height, 280);
    EXPECT_EQ(seen.splash.title, "Quillmark");

    EXPECT_FALSE(seen.main.visible);  // created hidden
    EXPECT_TRUE(seen.main.decorated);
    EXPECT_TRUE(seen.main.resizable);
    EXPECT_FALSE(seen.main.skip_taskbar);
    EXPECT_EQ(seen.main.width, 800);
    EXPECT_EQ(seen.main.height, 600);
    EXPECT_EQ(seen.main_after_theme.theme, Theme::dark);

    EXPECT_EQ(seen.labels_after, (std::vector<std::string>{"main"}));
    EXPECT_TRUE(seen.main_after_close.exists);
    EXPECT_TRUE(seen.main_after_close.visible);
    std::lock_guard lock(events_mutex);
    // The splash must have been both asked to close and destroyed. For the main window only the
    // request is looked for here; its survival is checked through the state above.
    EXPECT_NE(std::find(events.begin(), events.end(), "close splashscreen"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "destroyed splashscreen"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "close main"), events.end());
}

TEST(ShellWindows, AFailedSetupHookFailsTheStart) {
    Builder builder;
    builder.setup([](AppHandle&) -> quill::Status { return quill::fail("the tray menu could not be built"); });
    auto app = std::move(builder).build(context());
    // Building succeeds although the hook is bound to fail, because the hook runs only inside
    // run().
    ASSERT_TRUE(app) << app.error();
    // Has to start before run(), as the message is written during that call.
    testing::internal::CaptureStderr();
    const int code = (*app)->run(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("fatal: quillmark application error: the tray menu could not be built"), std::string::npos)
        << err;
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

// The application's setup hook on the real shell: the saved scope restored
// into the page's scope, the close of the main window turned into a hide,
// the application menu set, and the persisted scope registered only once.
TEST(ShellWindows, TheApplicationsSetupHookOnTheShell) {
    auto dirs = quill::app_dirs("com.quillmark.screenapp");
    ASSERT_TRUE(dirs);
    const std::filesystem::path picked = dirs->data / "picked" / "scene.fountain";
    std::filesystem::create_directories(picked.parent_path());
    std::ofstream(picked) << "x";
    // Written before the application starts, because the setup hook reads it. The picked file is
    // in the first of the two lists, and the second is empty.
    ASSERT_TRUE(scope::write_persisted_scope(dirs->data / ".persisted-scope", {{picked.string()}, {}}));

    struct Seen {
        bool allowed = false, forbidden = false, second_registration_failed = false;
        WindowState shown, after_close;
    } seen;
    Builder builder;
    builder.setup([&](AppHandle& app) -> quill::Status {
        // The option is the delay of the splash fail-safe, 50 ms in the next test. None is given
        // here, so the task below shows the main window itself.
        if (auto r = quill::setup_app(app, quill::SetupOptions{std::nullopt}); !r) return r;
        quill::Runtime::global().spawn_blocking([&app, &seen, picked, config = dirs->config] {
            seen.allowed = app.fs_scope().is_allowed(picked);
            seen.forbidden = app.fs_scope().is_forbidden(config / "mcp.json");
            // The setup hook has registered the scope already, so this second call must fail, and
            // the negation turns that failure into true.
            seen.second_registration_failed = !app.register_persisted_scope();
            auto main = app.window("main");
            if (!main) {
                app.exit(3);
                return;
            }
            // The main window starts hidden, so it is shown first; otherwise "not visible" would
            // hold before the close did anything.
            main->show();
            eventually([&] { return main->state().visible; });
            seen.shown = main->state();
            main->close();
            eventually([&] { return !main->state().visible; });
            // The window must still exist while being invisible: that is what tells a hide from a
            // real close.
            seen.after_close = main->state();
            app.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(context());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->run(nullptr), 0);
    EXPECT_TRUE(seen.allowed);
    EXPECT_TRUE(seen.forbidden);
    EXPECT_TRUE(seen.second_registration_failed);
    EXPECT_TRUE(seen.shown.visible);
    EXPECT_TRUE(seen.after_close.exists);
    EXPECT_FALSE(seen.after_close.visible);
}

// The splash fail-safe on the real shell: no page says it is ready (there is
// no command handler), so after its delay the main window is shown and the
// splash closed, from the fail-safe's thread through the main loop.
TEST(ShellWindows, TheSplashFailSafeRevealsTheMainWindowOnTheShell) {
    struct Seen {
        WindowState main_before;
        bool splash_before = false, revealed = false;
        std::vector<std::string> labels_after;
    } seen;
    Builder builder;
    builder.setup([&](AppHandle& app) -> quill::Status {
        if (auto r = quill::setup_app(app, quill::SetupOptions{50ms}); !r) return r;
        // Read at once, on the main thread: the fail-safe cannot have run yet.
        if (auto main = app.window("main")) seen.main_before = main->state();
        seen.splash_before = app.window("splashscreen") != nullptr;
        quill::Runtime::global().spawn_blocking([&app, &seen] {
            // The outcome is kept this time, so a timeout shows up as a failed expectation while
            // the task still goes on to exit.
            seen.revealed = eventually([&] {
                auto main = app.window("main");
                // Both windows are looked up afresh on each try, and the main one is tested before
                // use because the lookup can give nothing.
                return !app.window("splashscreen") && main && main->state().visible;
            });
            seen.labels_after = app.window_labels();
            app.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(context());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->run(nullptr), 0);
    EXPECT_TRUE(seen.main_before.exists);
    EXPECT_FALSE(seen.main_before.visible);
    EXPECT_TRUE(seen.splash_before);
    EXPECT_TRUE(seen.revealed);
    EXPECT_EQ(seen.labels_after, (std::vector<std::string>{"main"}));
}

}  // namespace
}  // namespace shell

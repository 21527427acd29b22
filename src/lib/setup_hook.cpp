#include "lib/setup_hook.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/env_duration.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "file_scope/startup_scope.hpp"
#include "shell/plugins/deep_link.hpp"
#include "tray/tray_menu.hpp"
#include "windows/windows.hpp"

namespace quill {

namespace {

constexpr std::string_view k_log = "quill_mark_lib";

// Set on the main thread as the application ends, under the mutex that the
// fail-safe thread holds while it reaches the application, so the thread
// never touches an application that is being torn down.
// The main thread reads it without the mutex (it is the only writer).
std::mutex g_ending_mutex;
std::atomic<bool> g_ending{false};  // written under g_ending_mutex

void register_deep_links(shell::AppHandle& app) {
    auto* plugin = app.plugin<shell::plugins::DeepLinkPlugin>();
    if (!plugin) return;
    // Taken here, so the programs run without the application (it may be
    // gone before they end).
    auto registration = plugin->registration(app);
    if (!registration) {
        log::warn(k_log, "deep link scheme registration failed: {}", registration.error());
        return;
    }
    if (registration->schemes.empty()) return;
    Runtime::global().spawn_blocking([r = std::move(*registration)] {
        if (auto done = shell::plugins::register_schemes(r.handler, r.schemes); !done)
            log::warn(k_log, "deep link scheme registration failed: {}", done.error());
    });
}

SetupOptions application_options() {
    SetupOptions options;
#ifdef QUILLMARK_AUTOMATION
    if (const auto ms = milliseconds_from_env("QUILLMARK_SPLASH_FAILSAFE_MS")) options.splash_delay = *ms;
#endif
    return options;
}

}  // namespace

Status setup_app(shell::AppHandle& app) { return setup_app(app, application_options()); }

Status setup_app(shell::AppHandle& app, const SetupOptions& options) {
    register_deep_links(app);
    file_scope::forbid_backend_files(app);
    file_scope::tidy_saved_scope(app);
    if (auto r = app.register_persisted_scope(); !r) return r;
    file_scope::grant_folder_sync_folders(app);
    if (auto r = tray::install_tray_menu(app); !r) return r;
    tray::intercept_main_close(app);
    auto empty = shell::Menu::build({});
    if (!empty) return fail(empty.error());
    if (auto r = app.set_app_menu(*empty); !r) return r;
    if (options.splash_delay)
        std::thread([&app, delay = *options.splash_delay] { splash_failsafe(app, delay); }).detach();
    return {};
}

void splash_failsafe(shell::AppHandle& app, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    // The check and the reveal run on the main thread: while its loop runs
    // the application is alive, and an ending application drops them.
    std::lock_guard lock(g_ending_mutex);
    if (g_ending) return;
    app.run_on_main_thread([&app, delay] {
        if (g_ending) return;
        if (auto main = app.window("main")) {
            const auto state = main->state();
            if (state.exists && state.visible) return;
        }
        log::warn(k_log,
                  "splash fail-safe fired after {}s: frontend never signalled ready, revealing main window anyway",
                  std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        windows::close_splashscreen(app);
    });
}

void end_splash_failsafe() {
    std::lock_guard lock(g_ending_mutex);
    g_ending = true;
}

}  // namespace quill

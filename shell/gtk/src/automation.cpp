// Automation mode (test builds only): a WebDriver session drives the main
// window's page. The session's "create-web-view" makes the main window, with
// a web view the session controls (and further windows, see below);
// QUILLMARK_SNAPSHOT_DIR makes every window save a picture of its page once
// loaded (test artefacts).
#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/env_duration.hpp"
#include "core/log.hpp"
#include "app_impl.hpp"
#include "window_impl.hpp"

namespace shell::gtk {
namespace {
constexpr std::string_view k_log = "shell::automation";

struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using surface_ptr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

// The session's first browsing context is the main window. A further one
// (the driver's "new window") is the first configured window that is not
// open, so a test can drive the splash page once the main page has closed
// it; with every configured window open, another main window ("main-1").
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer p) {
    auto& app = *static_cast<App::Impl*>(p);
    WindowConfig config;
    if (const WindowConfig* main = app.window_config("main")) config = *main;
    else config.label = "main";
    if (app.find_window(config.label)) {
        for (const WindowConfig& w : app.context.config.windows)
            if (!app.find_window(w.label)) {
                config = w;
                break;
            }
    }
    auto window = app.create_window(config, true);
    return window->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
    auto& app = *static_cast<App::Impl*>(p);
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, app.context.config.product_name.c_str());
    const SemVer& v = app.context.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), p);
}
}  // namespace

void enable_automation(App::Impl& app) {
#ifdef QUILLMARK_AUTOMATION
    g_signal_connect(app.web_context.get(), "automation-started", G_CALLBACK(on_automation_started), &app);
#else
    (void)app;
    (void)on_automation_started;
#endif
}

bool snapshot_wanted(const App::Impl& app) {
#ifdef QUILLMARK_AUTOMATION
    const char* dir = std::getenv("QUILLMARK_SNAPSHOT_DIR");
    return app.options.automation && dir && *dir;
#else
    (void)app;
    return false;
#endif
}

std::chrono::milliseconds body_patience() {
    std::chrono::milliseconds patience{30'000};
#ifdef QUILLMARK_AUTOMATION
    if (const auto ms = quill::milliseconds_from_env("QUILLMARK_BODY_PATIENCE_MS"); ms && ms->count() > 0) patience = *ms;
#endif
    return patience;
}

void snapshot(App::Impl& app, WebKitWebView* view, const std::string& label, std::function<void()> done) {
#ifdef QUILLMARK_AUTOMATION
    if (!snapshot_wanted(app)) {
        if (done) done();
        return;
    }
    struct Job {
        std::string path;
        std::function<void()> done;
    };
    auto* job = new Job{(std::filesystem::path(std::getenv("QUILLMARK_SNAPSHOT_DIR")) / (label + ".png")).string(),
                        std::move(done)};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> j(static_cast<Job*>(data));
            g_autoptr(GError) error = nullptr;
            const surface_ptr surface(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error));
            if (surface) cairo_surface_write_to_png(surface.get(), j->path.c_str());
            else quill::log::warn(k_log, "snapshot failed: {}", error ? error->message : "unknown");
            if (j->done) j->done();
        },
        job);
#else
    (void)app;
    (void)view;
    (void)label;
    if (done) done();
#endif
}

}  // namespace shell::gtk

// Helpers for tests of the shell's built-in plugins on a display (Xvfb): the
// real application object with the generated configuration, plugin calls
// made from a worker thread as the IPC bridge makes them, GTK state read on
// the main thread, and synthetic input through xdotool.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app_config/app_config.hpp"
#include "app_config/frontend_assets.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "shell/plugins/plugin_command.hpp"

extern char** environ;
// From GDK's X11 backend; its header brings Xlib's macros (Status, None),
// which clash with ours.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace shell::testing_display {
using namespace std::chrono_literals;
using Json = quill::json::Json;

inline Context context() { return quill::app_config::build_generated_context(quill::app_config::asset_table()); }

template <class F>
bool eventually(F done, int tries = 400) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

class TestChannel : public Channel {
public:
    explicit TestChannel(std::uint32_t id) : id_(id) {}
    std::uint32_t id() const override { return id_; }
    bool send(const Json& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        return true;
    }
    std::vector<Json> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::uint32_t id_;
    mutable std::mutex mutex_;
    std::vector<Json> messages_;
};

struct Reply {
    std::optional<Json> ok;
    std::string error;
};

// Calls "plugin:<plugin>|<command>" as the main window's page would; channel
// arguments ("__CHANNEL__:<n>") become TestChannels kept in `channels`.
class PluginCaller {
public:
    explicit PluginCaller(AppHandle& app) : app_(app) {}
    Reply operator()(std::string_view plugin, std::string_view command, Json args = Json::object()) {
        auto* p = app_.plugin(plugin);
        if (!p) return {std::nullopt, "no plugin " + std::string(plugin)};
        const quill::IpcPayload payload{Json::parse(args.dump())};
        const plugins::Headers headers;
        const GrantedScopes scopes;
        auto factory = [this](std::uint32_t id) -> ChannelPtr {
            std::lock_guard lock(mutex_);
            auto& c = channels_[id];
            if (!c) c = std::make_shared<TestChannel>(id);
            return c;
        };
        auto r = p->call(plugins::PluginCall{command, payload, headers, app_, scopes, "main", factory});
        if (!r) return {std::nullopt, "Command not found"};
        if (!*r) return {std::nullopt, r->error()};
        return {std::get<Json>(**r), {}};
    }
    std::shared_ptr<TestChannel> channel(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        auto& c = channels_[id];
        if (!c) c = std::make_shared<TestChannel>(id);
        return c;
    }

private:
    AppHandle& app_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<TestChannel>> channels_;
};

// What a scenario found wrong, reported as test failures once the shell has
// ended (a scenario runs off the test's thread, where gtest cannot assert).
struct Seen {
    std::vector<std::string> failures;
    void check(bool ok, std::string what) {
        if (!ok) failures.push_back(std::move(what));
    }
};

// The real shell with the generated configuration: once its setup hook has
// run, `scenario` drives it from a blocking-pool thread, as the page's calls
// arrive, and its end exits the shell with 0. What it saw wrong fails the test.
inline void run_scenario(const std::function<void(AppHandle&, Seen&)>& scenario) {
    Seen seen;
    Builder builder;
    builder.setup([&](AppHandle& app) -> quill::Status {
        quill::Runtime::global().spawn_blocking([&app, &seen, &scenario] {
            try {
                scenario(app, seen);
            } catch (const std::exception& e) {
                seen.failures.push_back(std::string("exception: ") + e.what());
            }
            app.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(context());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->run(nullptr), 0);
    for (const auto& f : seen.failures) ADD_FAILURE() << f;
}

// Runs `f` on the main thread and gives its result.
template <class F>
auto on_main(AppHandle& app, F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    app.run_on_main_thread([task] { (*task)(); });
    return future.get();
}

inline int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run(std::move(args));
}

// Shows the main window and waits until it is on the screen.
inline void show_main_window(AppHandle& app, Seen& seen) {
    auto main = app.window("main");
    main->show();
    seen.check(eventually([&] { return main->state().visible; }), "the main window shows");
}

// Main thread: the decorated toplevel whose title is `title` (the main window).
inline GtkWindow* main_window() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_window_get_decorated(w) &&
            gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_title(w))
            found = w;
    }
    g_list_free(all);
    return found;
}

// Main thread: the menu bar above the main window's web view, or null.
inline GtkWidget* menu_bar_of(GtkWindow* window) {
    if (!window) return nullptr;
    GtkWidget* column = gtk_bin_get_child(GTK_BIN(window));
    if (!column || !GTK_IS_BOX(column)) return nullptr;
    GtkWidget* bar = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(column));
    for (GList* l = children; l; l = l->next)
        if (GTK_IS_MENU_BAR(l->data)) bar = GTK_WIDGET(l->data);
    g_list_free(children);
    return bar;
}

// Main thread: the labels of a menu shell's items ("-" for a separator).
inline std::vector<std::string> labels_of(GtkWidget* shell) {
    std::vector<std::string> out;
    if (!shell) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l; l = l->next) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(l->data)) out.push_back("-");
        else if (const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) out.push_back(label);
        else out.push_back("?");
    }
    g_list_free(children);
    return out;
}

inline GtkWidget* nth_child(GtkWidget* shell, std::size_t n) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    GList* at = g_list_nth(children, static_cast<guint>(n));
    GtkWidget* w = at ? GTK_WIDGET(at->data) : nullptr;
    g_list_free(children);
    return w;
}

// Main thread: the X window id and the screen position of a widget's centre.
struct ScreenPoint {
    unsigned long xid = 0;
    int x = 0, y = 0;
};
inline ScreenPoint centre_of(GtkWidget* widget) {
    ScreenPoint p;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* gdk = gtk_widget_get_window(top);
    if (!gdk) return p;
    p.xid = gdk_x11_window_get_xid(gdk);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &wx, &wy);
    GtkAllocation a{};
    gtk_widget_get_allocation(widget, &a);
    p.x = ox + wx + a.width / 2;
    p.y = oy + wy + a.height / 2;
    return p;
}

// Main thread: the whole screen as a PNG at `file`.
inline bool screenshot(const std::string& file) {
    GdkWindow* root = gdk_get_default_root_window();
    const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (!shot) return false;
    const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return saved;
}

}  // namespace shell::testing_display

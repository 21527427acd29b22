// The real shell on a display (Xvfb), reached through its GTK internals:
// what the page of a window is handed. A document of another origin in a
// view (WebKit shows error pages so, past every navigation check) gets no
// event and no channel message, even when it defines the bridge object
// itself, and gives way to the application's page; a part is taken only
// once the page has run it; a real drag from a second X client grants nothing while it passes
// over the window, grants exactly the dropped files once when dropped, and
// the drop leaves the page in place.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app_config/app_config.hpp"
#include "app_config/frontend_assets.hpp"
#include "core/runtime.hpp"
#include "file_scope/file_scope.hpp"
#include "app_impl.hpp"
#include "window_impl.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/app.hpp"
#include "eventually.hpp"
#include "temp_folder.hpp"

namespace shell {
namespace {
using namespace std::chrono_literals;

using quill::testing::eventually;

Context context() { return quill::app_config::build_generated_context(quill::app_config::asset_table()); }

std::string view_uri(App::Impl& app, gtk::GtkWindowImpl& window) {
    return app.main.call([&]() -> std::string {
        const char* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
        return uri ? uri : "";
    });
}

std::string view_title(App::Impl& app, gtk::GtkWindowImpl& window) {
    return app.main.call([&]() -> std::string {
        const char* title = window.view() ? webkit_web_view_get_title(window.view()) : nullptr;
        return title ? title : "";
    });
}

// The main window, shown, with the application's page loaded in it.
std::shared_ptr<gtk::GtkWindowImpl> loaded_main_window(App::Impl& app) {
    auto main = app.find_window("main");
    if (!main) return nullptr;
    main->show();
    const bool loaded = eventually([&] {
        return app.main.call([&] {
            WebKitWebView* view = main->view();
            const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
            return view && uri && ipc::is_app_page(uri, k_page_origin) && !webkit_web_view_is_loading(view) &&
                   gtk_widget_get_mapped(GTK_WIDGET(view));
        });
    });
    return loaded ? main : nullptr;
}

// Builds the application and runs `body` on a blocking thread once the main
// window shows the application's page, then ends it; false when the page
// never loaded.
bool with_loaded_page(const std::function<void(App::Impl&, gtk::GtkWindowImpl&)>& body) {
    bool loaded = false;
    Builder builder;
    builder.setup([&](AppHandle& handle) -> quill::Status {
        auto* impl = &static_cast<App::Impl&>(handle);
        quill::Runtime::global().spawn_blocking([impl, &loaded, &body] {
            auto main = loaded_main_window(*impl);
            loaded = main != nullptr;
            if (main) body(*impl, *main);
            impl->exit(main ? 0 : 3);
        });
        return {};
    });
    auto app = std::move(builder).build(context());
    EXPECT_TRUE(app) << app.error();
    if (!app) return false;
    const int code = (*app)->run(nullptr);
    EXPECT_EQ(code, loaded ? 0 : 3);
    return loaded;
}

// A document of another origin that fakes the bridge and shows in its title
// whatever it was handed.
constexpr const char* k_foreign_page = R"(<!doctype html><script>
  window.__QUILL__ = { _e: (name) => { document.title = 'event ' + name; return 1; },
                       _c: (id) => { document.title = 'message ' + id; } };
  document.title = 'foreign-ready';
</script>)";

// Main thread: what a view showed, and what was handed to it the moment a
// document of another origin came in (before the window puts its own page
// back).
struct ForeignWatch {
    App::Impl* app = nullptr;
    gtk::GtkWindowImpl* window = nullptr;
    bool committed = false, event_sent = true, message_sent = true, refusal_taken = false;
    std::vector<std::string> titles;
};

TEST(PageDelivery, ADocumentOfAnotherOriginGetsNoEventAndNoChannelMessage) {
    struct Seen {
        bool back = false;
        std::string title, uri;
    } seen;
    ForeignWatch watch;
    const bool loaded = with_loaded_page([&](App::Impl& app, gtk::GtkWindowImpl& window) {
        gtk::GtkWindowImpl* main = &window;
        app.main.call([&] {
            watch.app = &app;
            watch.window = main;
            g_signal_connect(main->view(), "notify::title",
                             G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer p) {
                                 const char* title = webkit_web_view_get_title(view);
                                 static_cast<ForeignWatch*>(p)->titles.emplace_back(title ? title : "");
                             }),
                             &watch);
            g_signal_connect(main->view(), "load-changed",
                             G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
                                 auto& w = *static_cast<ForeignWatch*>(p);
                                 const char* uri = webkit_web_view_get_uri(view);
                                 if (event != WEBKIT_LOAD_COMMITTED || !uri ||
                                     std::string_view(uri) != "http://127.0.0.1:9/foreign")
                                     return;
                                 w.committed = true;
                                 w.event_sent = w.app->events().emit_to("main", "probe", Json{{"n", 1}});
                                 w.message_sent = w.window->deliver(ipc::channel_script(1, 0, "{\"n\":1}"), {},
                                                                    [&w] { w.refusal_taken = true; });
                             }),
                             &watch);
            // WebKit shows its error pages so, past every navigation check.
            webkit_web_view_load_alternate_html(main->view(), k_foreign_page, "http://127.0.0.1:9/foreign",
                                                "http://127.0.0.1:9/");
        });
        // The window does not stay on it: the application's page comes back.
        seen.back = eventually([&] {
            return app.main.call([&] { return watch.committed; }) &&
                   ipc::is_app_page(view_uri(app, *main), k_page_origin) &&
                   !app.main.call([&] { return webkit_web_view_is_loading(main->view()); });
        });
        // Whatever was handed over has run by now.
        std::this_thread::sleep_for(700ms);
        seen.title = view_title(app, *main);
        seen.uri = view_uri(app, *main);
    });
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(watch.committed);
    EXPECT_FALSE(watch.event_sent);
    EXPECT_FALSE(watch.message_sent);
    EXPECT_TRUE(watch.refusal_taken) << "a refused part is taken at once";
    EXPECT_TRUE(seen.back) << seen.uri;
    EXPECT_TRUE(ipc::is_app_page(seen.uri, k_page_origin)) << seen.uri;
    for (const std::string& title : watch.titles)
        EXPECT_FALSE(title.starts_with("event ") || title.starts_with("message ")) << title;
}

// A part is taken once the page has run it: while the page is held in a
// dialog that one of them opened, none of them is; once the dialog goes,
// all are, in order.
TEST(PageDelivery, APartIsTakenOnlyOnceThePageHasRunIt) {
    struct Seen {
        bool held = false, all_taken = false;
        int taken_while_held = -1;
        std::string title;
    } seen;
    std::atomic<int> taken{0};
    WebKitScriptDialog* dialog = nullptr;  // main thread
    const bool loaded = with_loaded_page([&](App::Impl& app, gtk::GtkWindowImpl& main) {
        const auto count = [&taken] { ++taken; };
        app.main.call([&] {
            // Answered later: the page's script waits in the dialog until then.
            g_signal_connect(main.view(), "script-dialog",
                             G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer p) -> gboolean {
                                 *static_cast<WebKitScriptDialog**>(p) = webkit_script_dialog_ref(d);
                                 return TRUE;
                             }),
                             &dialog);
            main.deliver("alert('held')", {}, count);
        });
        seen.held = eventually([&] { return app.main.call([&] { return dialog != nullptr; }); });
        // These wait for the evaluation in flight, which waits for the dialog.
        for (int i = 0; i < 3; ++i)
            main.deliver("document.title='taken '+(window.__probe=(window.__probe||0)+1)", {}, count);
        std::this_thread::sleep_for(300ms);
        seen.taken_while_held = taken.load();
        app.main.call([&] {
            if (!dialog) return;
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        });
        seen.all_taken = eventually([&] { return taken.load() == 4; });
        eventually([&] { return view_title(app, main) == "taken 3"; });
        seen.title = view_title(app, main);
    });
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(seen.held);
    EXPECT_EQ(seen.taken_while_held, 0);
    EXPECT_TRUE(seen.all_taken) << taken.load();
    EXPECT_EQ(seen.title, "taken 3");
}

// Runs the drag source (a second X client) to completion.
int drag(const std::string& mode, int x, int y, const std::vector<std::string>& uris) {
    std::vector<std::string> args{QUILL_DRAG_SOURCE, mode, std::to_string(x), std::to_string(y)};
    args.insert(args.end(), uris.begin(), uris.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_uri(const std::filesystem::path& path) {
    g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    return uri ? uri : "";
}

TEST(PageDelivery, ARealDragGrantsOnlyTheDropAndTheDropDoesNotNavigate) {
    quill::testing::TempFolder folder("page-drop");
    const auto dropped_a = folder / "scene one.fountain";
    const auto dropped_b = folder / "notes.txt";
    const auto passed = folder / "passed.txt";
    for (const auto& p : {dropped_a, dropped_b, passed}) std::ofstream(p) << "x";

    std::mutex drops_mutex;
    std::vector<std::vector<std::filesystem::path>> drops;  // guarded by drops_mutex
    struct Seen {
        bool loaded = false;
        int pass_exit = -1, drop_exit = -1;
        std::size_t drops_after_pass = 99;
        bool passed_allowed = true, a_allowed = false, b_allowed = false;
        std::string uri_before, uri_after;
    } seen;
    Builder builder;
    builder.on_window_event([&](AppHandle& app, const WindowEvent& event) {
        if (event.kind != WindowEvent::Kind::drag_drop) return;
        {
            std::lock_guard lock(drops_mutex);
            drops.push_back(event.paths);
        }
        quill::file_scope::grant_dropped_files(app, event);
    });
    builder.setup([&](AppHandle& handle) -> quill::Status {
        auto* impl = &static_cast<App::Impl&>(handle);
        quill::Runtime::global().spawn_blocking([&, impl] {
            App::Impl& app = *impl;
            auto main = loaded_main_window(app);
            seen.loaded = main != nullptr;
            if (!main) {
                app.exit(3);
                return;
            }
            // The middle of the page, in root coordinates.
            const auto [x, y] = app.main.call([&] {
                gint ox = 0, oy = 0;
                GtkWidget* view = GTK_WIDGET(main->view());
                gdk_window_get_origin(gtk_widget_get_window(view), &ox, &oy);
                return std::pair{ox + gtk_widget_get_allocated_width(view) / 2,
                                 oy + gtk_widget_get_allocated_height(view) / 2};
            });
            seen.uri_before = view_uri(app, *main);

            seen.pass_exit = drag("pass", x, y, {file_uri(passed)});
            std::this_thread::sleep_for(300ms);
            {
                std::lock_guard lock(drops_mutex);
                seen.drops_after_pass = drops.size();
            }
            seen.passed_allowed = app.fs_scope().is_allowed(passed);

            seen.drop_exit = drag("drop", x, y, {file_uri(dropped_a), file_uri(dropped_b)});
            eventually([&] {
                std::lock_guard lock(drops_mutex);
                return !drops.empty();
            }, 200);
            // Time for a second grant or a navigation, were there one.
            std::this_thread::sleep_for(1s);
            seen.a_allowed = app.fs_scope().is_allowed(dropped_a);
            seen.b_allowed = app.fs_scope().is_allowed(dropped_b);
            seen.uri_after = view_uri(app, *main);
            app.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(context());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->run(nullptr), 0);
    ASSERT_TRUE(seen.loaded);
    EXPECT_EQ(seen.pass_exit, 0);
    EXPECT_EQ(seen.drop_exit, 0);
    EXPECT_EQ(seen.drops_after_pass, 0u) << "a drag passing over the window granted files";
    EXPECT_FALSE(seen.passed_allowed);
    std::lock_guard lock(drops_mutex);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0], (std::vector<std::filesystem::path>{dropped_a, dropped_b}));
    EXPECT_TRUE(seen.a_allowed);
    EXPECT_TRUE(seen.b_allowed);
    EXPECT_TRUE(ipc::is_app_page(seen.uri_before, k_page_origin)) << seen.uri_before;
    EXPECT_EQ(seen.uri_after, seen.uri_before) << "the drop navigated the window";
}

}  // namespace
}  // namespace shell

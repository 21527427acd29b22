// The dialog plugin over the shell's real dialogs on a display (Xvfb): GTK's
// file chooser (what GtkFileChooserNative shows when the desktop offers no
// portal) and its message dialog, answered on the main thread the way a user
// would (select, then press the button), and the page's file scope after
// each answer.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>

#include "app_config/app_config.hpp"
#include "app_config/frontend_assets.hpp"
#include "core/runtime.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/app.hpp"
#include "shell/plugins/dialog_plugin.hpp"
#include "shell/plugins/plugin_router.hpp"
#include "temp_home.hpp"

namespace shell {
namespace {
namespace fs = std::filesystem;
using plugins::Json;

// Answers the dialogs that appear, one expectation after another. Each
// handler sees every shown dialog until it returns true (it has answered).
class Answerer {
public:
    using Handler = std::function<bool(GtkWindow* dialog)>;

    Answerer() = default;
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;
    // The poll goes with the answerer: a later test's loop must not call it.
    ~Answerer() {
        if (source_) g_source_remove(source_);
    }

    void expect(Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_.push_back(std::move(handler));
    }
    // Main thread: polls the shown dialogs.
    void start() {
        source_ = g_timeout_add(
            20,
            +[](gpointer p) -> gboolean {
                static_cast<Answerer*>(p)->tick();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    std::vector<std::string> problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }

private:
    void tick() {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            if (handlers_.empty()) return;
            handler = handlers_.front();
        }
        GtkWindow* dialog = shown_dialog();
        if (!dialog) return;
        bool done = handler(dialog);
        if (!done && ++ticks_ > 1500) {  // never answered: give up rather than hang the suite
            std::lock_guard lock(mutex_);
            problems_.push_back(std::string("a dialog was never answered: ") + G_OBJECT_TYPE_NAME(dialog));
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            done = true;
        }
        if (done) {
            ticks_ = 0;
            std::lock_guard lock(mutex_);
            handlers_.pop_front();
        }
    }
    static GtkWindow* shown_dialog() {
        GtkWindow* found = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
        g_list_free(all);
        return found;
    }

    mutable std::mutex mutex_;
    std::deque<Handler> handlers_;       // guarded by mutex_
    std::vector<std::string> problems_;  // guarded by mutex_
    int ticks_ = 0;                      // main thread
    guint source_ = 0;                   // main thread
};

std::string title_of(GtkWindow* w) {
    const char* t = w ? gtk_window_get_title(w) : nullptr;
    return t ? t : "";
}

std::vector<std::string> filenames(GtkFileChooser* chooser) {
    std::vector<std::string> out;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
        out.emplace_back(static_cast<const char*>(f->data));
        g_free(f->data);
    }
    g_slist_free(files);
    return out;
}

// Whether the chooser's list of files is there (it comes once the folder
// has been read).
bool folder_listed(GtkWidget* widget) {
    if (GTK_IS_TREE_VIEW(widget)) return gtk_tree_view_get_model(GTK_TREE_VIEW(widget)) != nullptr;
    if (!GTK_IS_CONTAINER(widget)) return false;
    bool found = false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c && !found; c = c->next) found = folder_listed(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// Selects `paths` in a file chooser and presses its accept button once the
// chooser reports them selected. The chooser loads folders in the
// background and may drop a selection made while it does, so what is not
// selected yet is selected again on the next look. Selecting one file
// deselects the others; several files are chosen as a user does with
// "select all" (`everything`) in a folder that holds just them.
Answerer::Handler choose(std::vector<fs::path> paths, std::function<void(GtkFileChooser*)> inspect = {},
                         bool everything = false) {
    auto first = std::make_shared<bool>(true);
    return [paths = std::move(paths), inspect = std::move(inspect), first, everything](GtkWindow* dialog) {
        if (!GTK_IS_FILE_CHOOSER(dialog)) return false;
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (*first && inspect) inspect(chooser);
        *first = false;
        std::vector<std::string> want;
        for (const auto& p : paths) want.push_back(p.string());
        auto have = filenames(chooser);
        std::sort(want.begin(), want.end());
        std::sort(have.begin(), have.end());
        if (have == want) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            return true;
        }
        if (everything) {
            if (folder_listed(GTK_WIDGET(dialog))) gtk_file_chooser_select_all(chooser);
            return false;
        }
        for (const auto& p : want)
            if (!std::binary_search(have.begin(), have.end(), p)) gtk_file_chooser_select_filename(chooser, p.c_str());
        return false;
    };
}

Answerer::Handler press(int response, std::function<void(GtkWindow*)> inspect = {}) {
    return [response, inspect = std::move(inspect)](GtkWindow* dialog) {
        if (inspect) inspect(dialog);
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        return true;
    };
}

struct Seen {
    std::vector<std::string> replies;
    std::vector<std::pair<std::string, bool>> allowed;  // path, is_allowed after the calls
    std::string open_title, open_parent, save_name, save_folder, message_text, message_title;
    std::vector<std::string> filter_names, message_buttons;
    bool open_multiple = false, folder_action = false;
};

TEST(ShellDialogs, PicksAnsweredInTheRealDialogsExtendThePageScope) {
    quill::testing::TempHome t;
    const fs::path scripts = t.home() / "Scripts";
    fs::create_directories(scripts / "drafts" / "old");
    const fs::path pair = scripts / "pair";
    fs::create_directories(pair);
    std::ofstream(scripts / "act one.fountain") << "one";
    for (const char* name : {"act two.fountain", "notes.txt"}) std::ofstream(pair / name) << name;
    std::ofstream(scripts / "drafts" / "old" / "first.fountain") << "first";
    const fs::path exports = t.home() / "Exports";
    fs::create_directories(exports);
    fs::create_directories(t.home() / ".cache");

    Answerer answerer;
    Seen seen;
    Builder builder;
    builder.setup([&](AppHandle& app) -> quill::Status {
        answerer.start();
        quill::Runtime::global().spawn_blocking([&app, &answerer, &seen, &scripts, &pair, &exports] {
            auto main = app.window("main");
            main->set_title("Quillmark main");
            main->show();
            plugins::DialogPlugin dialog;
            const acl::TableAcl acl;
            auto call = [&](std::string_view key, Json args) {
                const quill::IpcPayload payload{args};
                const plugins::Headers headers;
                plugins::PluginCommands* const list[] = {&dialog};
                auto r = plugins::route_plugin_call(
                    acl, list, plugins::RoutedCall{AclRequest{key, "main", "main", true}, payload, headers, app});
                if (!r) seen.replies.push_back("none");
                else if (!*r) seen.replies.push_back("error:" + r->error());
                else seen.replies.push_back(std::get<Json>(**r).dump());
            };

            // 1. One file, with the options the page gave.
            answerer.expect(choose({scripts / "act one.fountain"}, [&seen](GtkFileChooser* c) {
                seen.open_title = title_of(GTK_WINDOW(c));
                seen.open_parent = title_of(gtk_window_get_transient_for(GTK_WINDOW(c)));
                seen.open_multiple = gtk_file_chooser_get_select_multiple(c);
                GSList* filters = gtk_file_chooser_list_filters(c);
                for (GSList* f = filters; f; f = f->next)
                    seen.filter_names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
                g_slist_free(filters);
            }));
            call("plugin:dialog|open",
                 {{"options",
                   {{"title", "Open a script"},
                    {"filters", {{{"name", "Scripts"}, {"extensions", {"fountain", "fdx"}}}}},
                    {"defaultPath", scripts.string()}}}});
            // 2. Several files.
            answerer.expect(choose({pair / "act two.fountain", pair / "notes.txt"}, {}, true));
            call("plugin:dialog|open", {{"options", {{"multiple", true}, {"defaultPath", pair.string()}}}});
            // 3. A folder with everything below it.
            answerer.expect(choose({scripts / "drafts"}, [&seen](GtkFileChooser* c) {
                seen.folder_action = gtk_file_chooser_get_action(c) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
            }));
            call("plugin:dialog|open", {{"options", {{"directory", true}, {"recursive", true},
                                                     {"defaultPath", (scripts / "drafts").string()}}}});
            // 4. Cancelled: nothing is granted.
            answerer.expect(press(GTK_RESPONSE_CANCEL));
            call("plugin:dialog|open", {{"options", {{"directory", true}, {"defaultPath", exports.string()}}}});
            // 5. A save target, proposed from the default path.
            answerer.expect([&seen, exports](GtkWindow* dialog) {
                if (!GTK_IS_FILE_CHOOSER(dialog)) return false;
                auto* c = GTK_FILE_CHOOSER(dialog);
                gchar* folder = gtk_file_chooser_get_current_folder(c);
                if (!folder) return false;  // still loading
                seen.save_folder = folder;
                g_free(folder);
                gchar* name = gtk_file_chooser_get_current_name(c);
                seen.save_name = name ? name : "";
                g_free(name);
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                return true;
            });
            call("plugin:dialog|save", {{"options", {{"defaultPath", (exports / "act one.pdf").string()}}}});
            // 6. A question: its text, title and buttons; Cancel, then OK.
            answerer.expect(press(GTK_RESPONSE_CANCEL, [&seen](GtkWindow* dialog) {
                gchar* text = nullptr;
                g_object_get(dialog, "text", &text, nullptr);
                seen.message_text = text ? text : "";
                g_free(text);
                seen.message_title = title_of(dialog);
                for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK})
                    if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
                        seen.message_buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
            }));
            call("plugin:dialog|message", {{"message", "Delete the draft?"},
                                           {"title", "Drafts"},
                                           {"kind", "warning"},
                                           {"okButtonLabel", "Delete"},
                                           {"cancelButtonLabel", "Keep"}});
            answerer.expect(press(GTK_RESPONSE_OK));
            call("plugin:dialog|message", {{"message", "Saved."}});

            for (const fs::path& p : {scripts / "act one.fountain", pair / "act two.fountain", pair / "notes.txt",
                                      scripts / "drafts" / "old" / "first.fountain", scripts / "other.fountain",
                                      exports / "act one.pdf", exports / "elsewhere.pdf"})
                seen.allowed.emplace_back(p.string(), app.fs_scope().is_allowed(p));
            app.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(quill::app_config::build_generated_context(quill::app_config::asset_table()));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->run(nullptr), 0);
    EXPECT_EQ(answerer.problems(), std::vector<std::string>{});

    const auto q = [](const fs::path& p) { return Json(p.string()).dump(); };
    EXPECT_EQ(seen.replies,
              (std::vector<std::string>{q(scripts / "act one.fountain"),
                                        "[" + q(pair / "act two.fountain") + "," + q(pair / "notes.txt") + "]",
                                        q(scripts / "drafts"), "null", q(exports / "act one.pdf"), "false", "true"}));
    EXPECT_EQ(seen.open_title, "Open a script");
    EXPECT_EQ(seen.open_parent, "Quillmark main");  // over the calling window
    EXPECT_FALSE(seen.open_multiple);
    EXPECT_EQ(seen.filter_names, std::vector<std::string>{"Scripts"});
    EXPECT_TRUE(seen.folder_action);
    EXPECT_EQ(seen.save_folder, exports.string());
    EXPECT_EQ(seen.save_name, "act one.pdf");
    EXPECT_EQ(seen.message_text, "Delete the draft?");
    EXPECT_EQ(seen.message_title, "Drafts");
    EXPECT_EQ(seen.message_buttons, (std::vector<std::string>{"Keep", "Delete"}));
    // What was picked is the page's; what was not (or was cancelled) is not.
    EXPECT_EQ(seen.allowed, (std::vector<std::pair<std::string, bool>>{
                                {(scripts / "act one.fountain").string(), true},
                                {(pair / "act two.fountain").string(), true},
                                {(pair / "notes.txt").string(), true},
                                {(scripts / "drafts" / "old" / "first.fountain").string(), true},
                                {(scripts / "other.fountain").string(), false},
                                {(exports / "act one.pdf").string(), true},
                                {(exports / "elsewhere.pdf").string(), false}}));
}

// The private bus runs no status-notifier watcher, so the indicator library
// shows the tray through its own fallback, a GtkStatusIcon (on X11 a
// GtkTrayIcon window), which it sets up and updates from the main loop. The
// application goes on and ends normally, and the folder of the tray picture
// is on the icon search path once.
TEST(ShellTray, WithoutAWatcherTheLibrarysFallbackIconComesUpAndTheApplicationRuns) {
    quill::testing::TempHome t;
    struct Watch {
        AppHandle& app;
        bool fallback_up = false;
        int folder_on_path = 0;
        int ticks = 0;
    };
    std::unique_ptr<Watch> watch;
    Builder builder;
    builder.setup([&](AppHandle& app) -> quill::Status {
        // A long search path, as on a desktop with many icon themes
        // installed: the library's copy of the list then sits alone in its
        // allocation class with nothing after it.
        for (int i = 0; i < 200; ++i)
            gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(),
                                              (t.root() / ("icons-" + std::to_string(i))).c_str());
        watch = std::make_unique<Watch>(Watch{app});
        g_timeout_add(
            20,
            +[](gpointer p) -> gboolean {
                auto& w = *static_cast<Watch*>(p);
                GList* all = gtk_window_list_toplevels();
                for (GList* l = all; l; l = l->next)
                    w.fallback_up |= std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GtkTrayIcon";
                g_list_free(all);
                if (!w.fallback_up && ++w.ticks < 1500) return G_SOURCE_CONTINUE;
                gchar** paths = nullptr;
                gint count = 0;
                gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
                const std::string folder = (w.app.dirs().cache / "tray").string();
                for (gint i = 0; i < count; ++i) w.folder_on_path += folder == paths[i];
                g_strfreev(paths);
                w.app.exit(0);
                return G_SOURCE_REMOVE;
            },
            watch.get());
        return {};
    });
    auto app = std::move(builder).build(quill::app_config::build_generated_context(quill::app_config::asset_table()));
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE((*app)->handle().tray("main"));
    EXPECT_EQ((*app)->run(nullptr), 0);
    ASSERT_TRUE(watch);
    EXPECT_TRUE(watch->fallback_up);
    EXPECT_EQ(watch->folder_on_path, 1);
    EXPECT_TRUE(fs::exists(watch->app.dirs().cache / "tray" / "quillmark-tray.png"));
}

}  // namespace
}  // namespace shell

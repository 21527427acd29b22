// The consent dialog as the desktop shows it (Xvfb): the shell's real GTK
// message dialog, its title, text and buttons in the page's language, a
// picture of it kept for review, and the answers pressed on it the way a
// user would, through the real application handle.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "ai_read/ai_read_commands.hpp"
#include "app_config/app_config.hpp"
#include "app_config/frontend_assets.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "temp_home.hpp"

namespace quill::ai_read {
namespace {
namespace fs = std::filesystem;

// The first step's inspect callback fills this while the dialog is up. The test compares it only
// after the application has stopped, so no expectation runs inside a GTK callback.
struct Seen {
    std::string title, text;
    std::vector<std::string> buttons;  // cancelling, then confirming
    bool transient_for_main = false;
    bool picture = false;
};

// Walks GTK's list of toplevel windows and keeps the last message dialog that is mapped, so one
// that is built but not on screen is not answered. Gives null when none is up. The pointer is
// borrowed and must not be unreferenced.
GtkWindow* shown_dialog() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    // Frees only the list cells; the windows in it still belong to GTK.
    g_list_free(all);
    return found;
}

// Saves what the dialog's window shows as a PNG; false when it cannot.
bool save_picture(GtkWindow* dialog, const fs::path& file) {
    // A widget has no GdkWindow until it is realized, so null here means there is nothing to take
    // a picture of.
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(dialog));
    if (!window) return false;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    if (!pixbuf) return false;
    // The folder named by the environment need not exist yet, and saving does not create it.
    fs::create_directories(file.parent_path());
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

// Main thread: answers each dialog that comes up with the next response,
// `delay_ms` after it was first seen.
struct Presser {
    // One planned answer: the response to send, how long the dialog must have been up, and an
    // optional look at it just before the response goes out.
    struct Step {
        int response;
        gint64 delay_ms;
        std::function<void(GtkWindow*)> inspect;
    };
    std::vector<Step> steps;
    std::size_t next = 0;
    // In milliseconds of the monotonic clock; zero means that no dialog is being timed.
    gint64 seen_at = 0;
    int ticks = 0;

    // Runs from a GLib timeout and returns at once each time, so the main loop stays free to draw
    // the dialog. It keeps returning G_SOURCE_CONTINUE even after the last step, so the timer
    // lives as long as the loop.
    static gboolean tick(gpointer p) {
        auto& self = *static_cast<Presser*>(p);
        if (self.next == self.steps.size()) return G_SOURCE_CONTINUE;
        GtkWindow* dialog = shown_dialog();
        if (!dialog) {
            // Forgets the old time while nothing is up, so the next dialog's delay counts from its
            // own first sighting.
            self.seen_at = 0;
            return G_SOURCE_CONTINUE;
        }
        // The clock gives microseconds; dividing by 1000 matches delay_ms.
        const gint64 now = g_get_monotonic_time() / 1000;
        if (!self.seen_at) self.seen_at = now;
        const Step& step = self.steps[self.next];
        if (now - self.seen_at < step.delay_ms) return G_SOURCE_CONTINUE;
        // Has to come before the response, which may close the dialog and take its title, text and
        // buttons with it.
        if (step.inspect) step.inspect(dialog);
        gtk_dialog_response(GTK_DIALOG(dialog), step.response);
        ++self.next;
        self.seen_at = 0;
        return G_SOURCE_CONTINUE;
    }
};

TEST(ConsentDialog, TheRealDialogAsksInThePagesLanguageAndOnlyAnAllowReads) {
    testing::TempHome t;
    const fs::path file = testing::TempHome::write(t.home() / "Documents" / "draft\u202e.txt", "act one");
    const char* artefacts = std::getenv("QUILLMARK_SNAPSHOT_DIR");
    const fs::path picture = fs::path(artefacts ? artefacts : t.root().c_str()) / "consent-dialog.png";

    Seen seen;
    std::vector<std::string> outcomes;
    Presser presser;
    // Step n answers the n-th ai_read call below. The first two steps send the same OK, once after
    // 1000 ms and once after 100 ms, and only the first may yield the file's contents.
    presser.steps = {
        {GTK_RESPONSE_OK, 1000,
         [&](GtkWindow* dialog) {
             seen.title = gtk_window_get_title(dialog) ? gtk_window_get_title(dialog) : "";
             gchar* text = nullptr;
             // This hands out a copy of the property, which g_free below releases.
             g_object_get(dialog, "text", &text, nullptr);
             seen.text = text ? text : "";
             g_free(text);
             // The fixed order decides the order of the labels; a missing button leaves the list
             // short, so the comparison fails.
             for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK})
                 if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
                     seen.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
             GtkWindow* parent = gtk_window_get_transient_for(dialog);
             seen.transient_for_main = parent && gtk_window_get_title(parent) &&
                                       std::string(gtk_window_get_title(parent)) == "Quillmark main";
             seen.picture = save_picture(dialog, picture);
         }},
        {GTK_RESPONSE_OK, 100, {}},               // pressed too quickly for a person
        {GTK_RESPONSE_CANCEL, 900, {}},           // the other button
        {GTK_RESPONSE_DELETE_EVENT, 900, {}},     // closed with the window's button
    };

    shell::Builder builder;
    builder.setup([&](shell::AppHandle& app) -> Status {
        g_timeout_add(20, &Presser::tick, &presser);
        // The reads run on a worker because each waits for an answer that the main loop has to
        // deliver; on the main thread the timer could never press a button.
        Runtime::global().spawn_blocking([&app, &outcomes, file] {
            auto main = app.window("main");
            main->set_title("Quillmark main");
            main->show();
            for (const char* locale : {"de-AT", "en", "en", "en"}) {
                AiReadEnv env;
                env.window = "main";  // the calling page's window, not the splash
                auto r = ai_read(app, env, file.native(), locale);
                outcomes.push_back(r ? std::string(r->begin(), r->end()) : "error: " + r.error());
            }
            // Called after the last outcome is stored, so the test reads the complete list once
            // run has returned.
            app.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(app_config::build_generated_context(app_config::asset_table()));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->run(nullptr), 0);

    EXPECT_EQ(outcomes, (std::vector<std::string>{"act one", "error: declined", "error: declined", "error: declined"}));
    EXPECT_EQ(seen.title, "KI diese Datei lesen lassen?");
    EXPECT_EQ(seen.text, "Die KI möchte diese Datei auf Ihrem Computer lesen und in Ihrem Projekt verwenden:\n\n\"" +
                             (t.home() / "Documents").native() + "/draft\\u{202E}.txt\"");
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Nicht erlauben", "Erlauben"}));
    EXPECT_TRUE(seen.transient_for_main);
    EXPECT_TRUE(seen.picture);
    EXPECT_GT(fs::file_size(picture), 1000u);
}

}  // namespace
}  // namespace quill::ai_read

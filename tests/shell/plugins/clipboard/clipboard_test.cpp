// The clipboard plugin on a real display (Xvfb): text written through it is
// on the desktop's clipboard, read back through GTK; HTML carries its text;
// a cleared clipboard holds none. The plugin runs on a worker thread, as the
// shell runs plugin calls, while the main thread runs GTK's loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "scoped_app.hpp"
#include "shell/plugins/clipboard_plugin.hpp"
#include "temp_folder.hpp"

namespace shell::plugins {
namespace {

// The headless app, with main-thread work on GTK's loop.
class GtkLoopApp : public quill::testing::ScopedApp {
public:
    using ScopedApp::ScopedApp;
    void run_on_main_thread(std::function<void()> task) override {
        g_main_context_invoke(
            nullptr,
            +[](gpointer p) -> gboolean {
                auto* f = static_cast<std::function<void()>*>(p);
                (*f)();
                delete f;
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)));
    }
};

std::string call(ClipboardPlugin& plugin, AppHandle& app, std::string_view command, Json args = Json::object()) {
    const quill::IpcPayload payload{std::move(args)};
    const Headers headers;
    const GrantedScopes scopes;
    auto r = plugin.call(PluginCall{command, payload, headers, app, scopes, "main"});
    if (!r) return "none";
    if (!*r) return "error:" + r->error();
    return "ok:" + std::get<Json>(**r).dump();
}

// Runs `body` on a worker while the main thread turns GTK's loop.
void with_loop(const std::function<void()>& body) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        body();
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    worker.join();
}

TEST(Clipboard, TextHtmlAndClearOnTheDesktopsClipboard) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    quill::testing::TempFolder dir;
    GtkLoopApp app(dir.path() / "app");
    ClipboardPlugin plugin;
    with_loop([&] {
        EXPECT_EQ(call(plugin, app, "write_text", {{"text", "INT. LIGHTHOUSE – NIGHT ✓"}}), "ok:null");
        EXPECT_EQ(call(plugin, app, "read_text"), "ok:\"INT. LIGHTHOUSE – NIGHT ✓\"");
        EXPECT_EQ(call(plugin, app, "write_html", {{"html", "<b>FADE IN:</b>"}, {"altText", "FADE IN:"}}), "ok:null");
        EXPECT_EQ(call(plugin, app, "read_text"), "ok:\"FADE IN:\"");
        EXPECT_EQ(call(plugin, app, "clear"), "ok:null");
        EXPECT_EQ(call(plugin, app, "read_text"), "error:the clipboard holds no text");
        EXPECT_EQ(call(plugin, app, "write_text", Json::object()),
                  "error:invalid args `text` for command `write_text`: command write_text missing required key text");
        for (const char* c : {"read_image", "write_image", "write_secret"})
            EXPECT_EQ(call(plugin, app, c), std::string("error:") + c + " is not supported on this platform");
    });
    // The HTML itself, as another program asking for "text/html" gets it.
    with_loop([&] { EXPECT_EQ(call(plugin, app, "write_html", {{"html", "<i>CUT TO:</i>"}}), "ok:null"); });
    GtkSelectionData* data =
        gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern("text/html", FALSE));
    ASSERT_NE(data, nullptr);
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)), "<i>CUT TO:</i>");
    gtk_selection_data_free(data);
}

}  // namespace
}  // namespace shell::plugins

// The webview plugin on the real shell under Xvfb: print opens GTK's print
// dialog for the main window's page and answers once the test has
// dismissed it with a synthetic Escape; webview_show shows the web view.
#include "shell_on_display.hpp"

namespace shell::testing_display {
namespace {

// Main thread: the mapped print dialog's X window, or 0.
unsigned long print_dialog() {
    unsigned long xid = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GtkPrintUnixDialog" &&
            gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(l->data))) xid = gdk_x11_window_get_xid(w);
    g_list_free(all);
    return xid;
}

void scenario(AppHandle& app, Seen& seen) {
    PluginCaller call(app);
    show_main_window(app, seen);

    auto printed = std::async(std::launch::async, [&] { return call("webview", "print"); });
    unsigned long dialog = 0;
    seen.check(eventually([&] { return (dialog = on_main(app, print_dialog)) != 0; }), "print opens the dialog");
    seen.check(printed.wait_for(0s) == std::future_status::timeout, "print waits while the dialog is open");
    if (dialog) {
        xdotool({"windowfocus", "--sync", std::to_string(dialog)});
        xdotool({"key", "Escape"});
    }
    seen.check(printed.wait_for(20s) == std::future_status::ready, "dismissing the dialog ends the call");
    if (printed.valid() && printed.wait_for(0s) == std::future_status::ready) {
        auto r = printed.get();
        seen.check(r.ok == Json(nullptr), "print answers null: " + r.error);
    }
    seen.check(on_main(app, print_dialog) == 0, "the dialog is gone");

    auto shown = call("webview", "webview_show");
    seen.check(shown.ok == Json(nullptr), "webview_show: " + shown.error);
    seen.check(call("webview", "print", {{"label", "nowhere"}}).error == "webview not found: nowhere",
               "an unknown web view is refused");
}

TEST(WebviewPlugin, PrintOpensTheDialogAndShowShowsTheView) { run_scenario(scenario); }

}  // namespace
}  // namespace shell::testing_display

// The consent question on the real shell under Xvfb: which button of the
// GTK dialog is the default and has the focus, and what Return, Space and a
// click on "Allow" answer, pressed with synthetic input (xdotool) as a
// user typing in the page would.
#include "shell_on_display.hpp"

#include "core/oneshot.hpp"
#include "shell/dialogs.hpp"

namespace shell::testing_display {
namespace {

MessageDialogOptions consent_question() {
    MessageDialogOptions o;
    o.title = "Let the AI read this file?";
    o.message = "The AI asked to read this file on your computer and use it in your project:";
    o.parent = "main";
    o.ok_label = "Allow";
    o.cancel_label = "Don't allow";
    return o;
}

// Main thread: the message dialog on the screen, or null.
GtkWindow* shown_dialog() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    g_list_free(all);
    return found;
}

std::string button_label(GtkWidget* w) {
    if (!w || !GTK_IS_BUTTON(w)) return "(no button)";
    const gchar* label = gtk_button_get_label(GTK_BUTTON(w));
    return label ? label : "(no label)";
}

struct Shown {
    std::string focused, default_widget;
    bool has_default = false;
    std::string allow_label;
    ScreenPoint allow;
};

// Asks, waits for the dialog, reads its focus and default, then runs
// `answer_it` (the user's input) and gives what the question answered.
std::expected<bool, quill::RecvError> ask_and(AppHandle& app, Seen& seen, const std::string& what,
                                              const std::function<void(const Shown&)>& answer_it) {
    auto [tx, rx] = quill::oneshot<bool>();
    app.dialogs().ask(consent_question(), std::move(tx));
    seen.check(eventually([&] { return on_main(app, [] { return shown_dialog() != nullptr; }); }),
               what + ": the dialog shows");
    std::this_thread::sleep_for(300ms);  // mapped and painted before the input
    const Shown shown = on_main(app, [] {
        Shown s;
        GtkWindow* dialog = shown_dialog();
        if (!dialog) return s;
        s.focused = button_label(gtk_window_get_focus(dialog));
        GtkWidget* d = gtk_window_get_default_widget(dialog);
        s.default_widget = button_label(d);
        s.has_default = d && gtk_widget_has_default(d);
        GtkWidget* allow = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        s.allow_label = button_label(allow);
        s.allow = centre_of(allow);
        return s;
    });
    seen.check(shown.allow_label == "Allow", what + ": the confirming button reads \"Allow\"");
    seen.check(shown.focused == "Don't allow", what + ": the focus is on \"Don't allow\", not " + shown.focused);
    seen.check(shown.default_widget == "Don't allow" && shown.has_default,
               what + ": \"Don't allow\" is the default, not " + shown.default_widget);
    xdotool({"windowfocus", "--sync", std::to_string(shown.allow.xid)});
    answer_it(shown);
    auto answer = rx.recv_for(10s);
    seen.check(eventually([&] { return on_main(app, [] { return shown_dialog() == nullptr; }); }),
               what + ": the dialog goes");
    return answer;
}

void scenario(AppHandle& app, Seen& seen) {
    show_main_window(app, seen);
    for (const std::string key : {"Return", "space", "KP_Enter"}) {
        const auto answer = ask_and(app, seen, key, [&](const Shown&) { xdotool({"key", key}); });
        seen.check(answer.has_value() && !*answer, key + " refuses the question");
    }
    // The confirming button still confirms when the user picks it.
    const auto clicked = ask_and(app, seen, "click", [](const Shown& s) {
        xdotool({"mousemove", "--sync", std::to_string(s.allow.x), std::to_string(s.allow.y)});
        std::this_thread::sleep_for(100ms);
        xdotool({"click", "1"});
    });
    seen.check(clicked.has_value() && *clicked, "a click on \"Allow\" allows");
}

TEST(ShellConsentDialog, ReturnAndSpaceRefuseAndOnlyAClickAllows) { run_scenario(scenario); }

}  // namespace
}  // namespace shell::testing_display

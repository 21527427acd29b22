/*
 * Carries clipboard commands to the main thread and turns the outcome into a plugin reply. Each
 * command that touches the clipboard goes through on_main, which blocks the calling thread on a
 * promise that the main-thread task, or a GTK callback it starts, fulfils. Arguments are checked
 * before anything is queued, so a bad call leaves the clipboard as it was.
 */
#include "shell/plugins/clipboard_plugin.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>

namespace shell::plugins {
namespace {

constexpr auto k_wait = std::chrono::seconds(5);

GtkClipboard* desktop_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Runs `task` on the main thread and waits for what it hands back.
template <class T, class Task>
quill::Result<T> on_main(AppHandle& app, Task task) {
    // Shared, because the task can outlive this call: after a timeout a late set_value still needs
    // a live promise.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    app.run_on_main_thread([promise, task = std::move(task)]() mutable { task(promise); });
    // A timeout does not cancel the task, so a write reported as failed may still happen later.
    // Calling this on the main thread would block the loop that a clipboard read needs for its
    // answer.
    if (future.wait_for(k_wait) != std::future_status::ready) return quill::fail("the clipboard did not answer");
    return future.get();
}

struct Html {
    std::string html, text;
};

// GTK calls this when someone asks for the content, not when it is set. `info` is the number from
// the target table: 1 asks for the HTML, 2 for the plain text.
void html_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
    const auto* h = static_cast<const Html*>(p);
    if (info == 1)
        gtk_selection_data_set(data, gdk_atom_intern_static_string("text/html"), 8,
                               reinterpret_cast<const guchar*>(h->html.data()), static_cast<gint>(h->html.size()));
    else
        gtk_selection_data_set_text(data, h->text.data(), static_cast<gint>(h->text.size()));
}
// GTK calls this once the clipboard content is replaced or cleared, which ends its ownership of
// the Html.
void html_clear(GtkClipboard*, gpointer p) { delete static_cast<Html*>(p); }

}  // namespace

PluginResult ClipboardPlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    if (cmd == "read_text") {
        auto text = on_main<std::optional<std::string>>(c.app, [](auto promise) {
            gtk_clipboard_request_text(
                desktop_clipboard(),
                +[](GtkClipboard*, const gchar* text, gpointer p) {
                    // The request is asynchronous, so a heap-allocated shared_ptr keeps the
                    // promise alive through the C callback's plain pointer; it is freed here after
                    // the answer.
                    auto* pr = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(p);
                    (*pr)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
                    delete pr;
                },
                new std::shared_ptr<std::promise<std::optional<std::string>>>(std::move(promise)));
        });
        if (!text) return error(text.error());
        // The outer result tells whether the main thread answered, the inner optional whether
        // there was text.
        if (!*text) return error("the clipboard holds no text");
        return reply(**text);
    }
    if (cmd == "write_text") {
        auto text = quill::take_arg<std::string>(c.payload, cmd, "text");
        if (!text) return error(text.error());
        auto label = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "label");
        if (!label) return error(label.error());
        auto done = on_main<bool>(c.app, [t = std::move(*text)](auto promise) {
            gtk_clipboard_set_text(desktop_clipboard(), t.data(), static_cast<gint>(t.size()));
            promise->set_value(true);
        });
        if (!done) return error(done.error());
        return reply(nullptr);
    }
    if (cmd == "write_html") {
        auto html = quill::take_arg<std::string>(c.payload, cmd, "html");
        if (!html) return error(html.error());
        auto alt = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "altText");
        if (!alt) return error(alt.error());
        // With html "<b>Hi</b>" and no altText, the plain text is "<b>Hi</b>" too, tags included.
        auto done = on_main<bool>(c.app, [h = Html{*html, alt->value_or(*html)}](auto promise) {
            static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/html"), 0, 1},
                                                     {const_cast<gchar*>("UTF8_STRING"), 0, 2},
                                                     {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 2}};
            // The content must outlive this task, as GTK reads it on each later paste.
            auto* owned = new Html(h);
            // When GTK refuses the content it does not call html_clear, so the object is freed
            // here.
            if (!gtk_clipboard_set_with_data(desktop_clipboard(), targets, G_N_ELEMENTS(targets), &html_get,
                                             &html_clear, owned))
                delete owned;
            promise->set_value(true);
        });
        if (!done) return error(done.error());
        return reply(nullptr);
    }
    if (cmd == "clear") {
        auto done = on_main<bool>(c.app, [](auto promise) {
            gtk_clipboard_clear(desktop_clipboard());
            promise->set_value(true);
        });
        if (!done) return error(done.error());
        return reply(nullptr);
    }
    if (cmd == "read_image" || cmd == "write_image" || cmd == "write_secret")
        return error(std::string(cmd) + " is not supported on this platform");
    return not_mine();
}

}  // namespace shell::plugins

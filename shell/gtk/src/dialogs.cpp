// Native dialogs: GtkFileChooserNative for files and folders (the desktop
// portal's chooser where the desktop offers one, GTK's own dialog
// otherwise), GtkMessageDialog for messages. Each call but ask waits for
// the user; the dialog itself runs modally on the main thread, over the
// window it belongs to.
#include <memory>
#include <system_error>

#include "core/log.hpp"
#include "app_impl.hpp"
#include "window_impl.hpp"

namespace shell::gtk {
namespace {
namespace fs = std::filesystem;

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
}

// The window named by `label`, else the window the user is in, else the
// first one shown.
GtkWindow* parent_window(App::Impl& app, const std::string& label) {
    if (!label.empty())
        if (auto w = app.find_window(label))
            if (GtkWindow* gw = w->gtk_window(); gw && gtk_widget_get_visible(GTK_WIDGET(gw))) return gw;
    GtkWindow* shown = nullptr;
    for (GList* l = gtk_application_get_windows(app.gapp.get()); l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (!gtk_widget_get_visible(GTK_WIDGET(w))) continue;
        if (gtk_window_is_active(w)) return w;
        if (!shown) shown = w;
    }
    return shown;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Where the chooser starts: in the folder `start`, or on the file `start`
// (selected for an open dialog, proposed as the name for a save dialog).
void start_at(GtkFileChooser* chooser, const fs::path& start, bool save) {
    if (is_folder(start)) {
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
        return;
    }
    if (start.has_parent_path() && is_folder(start.parent_path()))
        gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
    if (save) gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
    else if (start.is_absolute()) gtk_file_chooser_select_filename(chooser, start.c_str());
}

// Main thread: `item` is in `list` while this lives.
template <class T>
class Listed {
public:
    Listed(std::vector<T*>& list, T* item) : list_(list), item_(item) { list_.push_back(item); }
    ~Listed() { std::erase(list_, item_); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

private:
    std::vector<T*>& list_;
    T* item_;
};

struct FreeNames {
    void operator()(GSList* names) const { g_slist_free_full(names, g_free); }
};

std::vector<fs::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<fs::path> out;
    // The list and each name in it are ours.
    const std::unique_ptr<GSList, FreeNames> files(gtk_file_chooser_get_filenames(chooser));
    for (GSList* f = files.get(); f; f = f->next) out.emplace_back(static_cast<const char*>(f->data));
    return out;
}

// Which button of a message dialog Return and Space press.
enum class Preferred { confirming, refusing };

// A modal message dialog over its window: the cancelling button (when
// given) first, the confirming one last. The preferred button is the
// default and has the focus.
GtkWidget* message_dialog(App::Impl& app, const MessageDialogOptions& options,
                          const std::optional<std::string>& cancel_label, Preferred preferred) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.kind == MessageKind::warning) type = GTK_MESSAGE_WARNING;
    if (options.kind == MessageKind::error) type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(app, options.parent), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    GtkWidget* cancel = nullptr;
    if (cancel_label) cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    GtkWidget* ok =
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label ? options.ok_label->c_str() : "OK", GTK_RESPONSE_OK);
    GtkWidget* chosen = preferred == Preferred::refusing && cancel ? cancel : ok;
    gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                    chosen == cancel ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
    gtk_widget_grab_focus(chosen);
    return dialog;
}

}  // namespace

std::optional<std::vector<fs::path>> GtkDialogs::pick(const OpenDialogOptions& options) {
    return app_.main.call([&]() -> std::optional<std::vector<fs::path>> {
        if (closing_) return std::nullopt;
        const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        const auto dialog = adopt(gtk_file_chooser_native_new(options.title.c_str(), parent_window(app_, options.parent),
                                                              action, nullptr, nullptr));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        add_filters(chooser, options.filters);
        if (options.default_path) start_at(chooser, *options.default_path, false);
        const Listed shown(choosers_, GTK_NATIVE_DIALOG(dialog.get()));
        std::optional<std::vector<fs::path>> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT) out = chosen_paths(chooser);
        return out;
    });
}

std::optional<fs::path> GtkDialogs::save(const SaveDialogOptions& options) {
    return app_.main.call([&]() -> std::optional<fs::path> {
        if (closing_) return std::nullopt;
        const auto dialog = adopt(gtk_file_chooser_native_new(options.title.c_str(), parent_window(app_, options.parent),
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        add_filters(chooser, options.filters);
        if (options.default_path) start_at(chooser, *options.default_path, true);
        const Listed shown(choosers_, GTK_NATIVE_DIALOG(dialog.get()));
        std::optional<fs::path> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT) {
            g_autofree gchar* name = gtk_file_chooser_get_filename(chooser);
            if (name) out.emplace(name);
        }
        return out;
    });
}

bool GtkDialogs::message(const MessageDialogOptions& options) {
    return app_.main.call([&] {
        if (closing_) return false;
        GtkWidget* dialog = message_dialog(app_, options, options.cancel_label, Preferred::confirming);
        bool ok = false;
        {
            const Listed shown(messages_, GTK_DIALOG(dialog));
            ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
        }
        gtk_widget_destroy(dialog);
        return ok;
    });
}

void GtkDialogs::ask(const MessageDialogOptions& options, quill::OneshotSender<bool> answer) {
    // The sender lives with the dialog: sent from its response, dropped
    // unsent when the dialog is destroyed without one.
    auto pending = std::make_shared<quill::OneshotSender<bool>>(std::move(answer));
    app_.main.post([this, options, pending] {
        // Unasked: the sender goes unsent, which refuses.
        if (closing_) return;
        // A question that grants something: someone typing in the page when
        // it appears must not answer it with Return or Space.
        GtkWidget* dialog =
            message_dialog(app_, options, options.cancel_label.value_or("Cancel"), Preferred::refusing);
        // Gone with its window, so a closed window cannot leave a request
        // waiting for an answer that never comes.
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        auto* held = new quill::OneshotSender<bool>(std::move(*pending));
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkDialog* d, gint response, gpointer sender) {
                static_cast<quill::OneshotSender<bool>*>(sender)->send(response == GTK_RESPONSE_OK);
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            held, +[](gpointer sender, GClosure*) { delete static_cast<quill::OneshotSender<bool>*>(sender); },
            GConnectFlags{});
        questions_.push_back(dialog);
        g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer self) {
                             std::erase(static_cast<GtkDialogs*>(self)->questions_, d);
                         }),
                         this);
        gtk_window_present(GTK_WINDOW(dialog));
    });
}

void GtkDialogs::close() {
    closing_ = true;
    // Copies: each one leaves its list as it ends.
    for (GtkNativeDialog* chooser : std::vector(choosers_)) gtk_native_dialog_hide(chooser);
    for (GtkDialog* message : std::vector(messages_)) gtk_dialog_response(message, GTK_RESPONSE_CANCEL);
    // Destroyed unanswered, a question drops its sender, which refuses.
    for (GtkWidget* question : std::vector(questions_)) gtk_widget_destroy(question);
}

}  // namespace shell::gtk

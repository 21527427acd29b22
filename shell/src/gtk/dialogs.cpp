// Native dialogs. Each call waits for the user; the dialog itself runs on
// the main thread.
#include "core/log.hpp"
#include "gtk/app_impl.hpp"

namespace shell::gtk {
namespace {

// An extension comes without its dot: "png" becomes the pattern "*.png".
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
}

// GTK lists the most recently focused window first, so a dialog opens over the window in use. With
// no window the result is null and the dialog has no parent.
GtkWindow* parent_window(App::Impl& app) {
    GList* windows = gtk_application_get_windows(app.gapp.get());
    return windows ? GTK_WINDOW(windows->data) : nullptr;
}

}  // namespace

// The lambda can capture by reference because the caller waits for it. Cancelling gives no value,
// as opposed to a list of paths.
std::optional<std::vector<std::filesystem::path>> GtkDialogs::pick(const OpenDialogOptions& options) {
    return app_.main.call([&]() -> std::optional<std::vector<std::filesystem::path>> {
        const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(options.title.c_str(), parent_window(app_), action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        add_filters(chooser, options.filters);
        if (options.default_path) gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
        std::optional<std::vector<std::filesystem::path>> out;
        // Runs a nested main loop until the user answers, so other main-thread events are still
        // handled meanwhile.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            out.emplace();
            // The list and the names in it belong to the caller: each name is copied into a path
            // and freed, and the list goes after them.
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f; f = f->next) {
                out->emplace_back(static_cast<const char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
        }
        // GTK does not own a native chooser as it owns a toplevel window, so the reference from
        // its creation is dropped here.
        g_object_unref(dialog);
        return out;
    });
}

std::optional<std::filesystem::path> GtkDialogs::save(const SaveDialogOptions& options) {
    return app_.main.call([&]() -> std::optional<std::filesystem::path> {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            options.title.c_str(), parent_window(app_), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options.filters);
        if (options.default_path) {
            // "/d/a.txt" opens the folder "/d" with "a.txt" filled in; a bare "a.txt" sets the
            // name alone.
            if (options.default_path->has_parent_path())
                gtk_file_chooser_set_current_folder(chooser, options.default_path->parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, options.default_path->filename().c_str());
        }
        std::optional<std::filesystem::path> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            // The name is null when the choice has no local path; the result is then the same as
            // for a cancel.
            if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
                out.emplace(name);
                g_free(name);
            }
        }
        g_object_unref(dialog);
        return out;
    });
}

bool GtkDialogs::message(const MessageDialogOptions& options) {
    return app_.main.call([&] {
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (options.kind == MessageKind::warning) type = GTK_MESSAGE_WARNING;
        if (options.kind == MessageKind::error) type = GTK_MESSAGE_ERROR;
        // The message goes through "%s" so that a '%' in it is shown as written. The buttons are
        // added below because their labels come from the options.
        GtkWidget* dialog = gtk_message_dialog_new(parent_window(app_), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                   "%s", options.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
        if (options.cancel_label)
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label ? options.ok_label->c_str() : "OK",
                              GTK_RESPONSE_OK);
        // Closing the window gives a response other than OK and so counts as false, like the
        // cancel button.
        const bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
        gtk_widget_destroy(dialog);
        return ok;
    });
}

}  // namespace shell::gtk

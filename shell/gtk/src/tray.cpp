/*
 * Shows a tray icon through an application-indicator library opened at run time, so the program
 * starts on desktops without one. The library's functions are looked up once into a shared table,
 * and both factories return null when that fails. Each GtkTray holds one indicator and the menu
 * last given to it; a chosen menu item comes back through a signal handler to item_chosen, which
 * calls the listeners. After remove() the indicator is null, and the other calls that use it test
 * for that first. Widgets and indicator belong to the main thread, while the listener list has a
 * mutex of its own.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "core/log.hpp"
#include "core/io_result.hpp"
#include "core/panic.hpp"
#include "core/private_files.hpp"
#include "tray_impl.hpp"

namespace shell::gtk {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view k_log = "shell::tray";

// The few entry points of the application-indicator interface we use. An
// indicator is a GObject; the enums are the interface's own values.
constexpr int k_category_application_status = 0;
constexpr int k_status_passive = 0;
constexpr int k_status_active = 1;

}  // namespace

// Creation is tried first and the existing path looked at only when that reports file_exists, so a
// folder made here needs no further check. Success means the path is a real folder of the
// effective user with mode 0700.
quill::Status make_own_icon_folder(const fs::path& dir) {
    std::error_code ec;
    // The error is dropped on purpose: if the parents could not be made, creating the folder
    // itself fails next and reports why.
    fs::create_directories(dir.parent_path(), ec);
    auto made = quill::create_private_dir(dir);
    if (made) return {};
    if (made.error() != std::errc::file_exists)
        return quill::fail("cannot make " + dir.string() + ": " + quill::io_error_text(made.error()));
    struct stat st {};
    // lstat looks at the path itself, so a link to a folder is not taken for a folder, as stat
    // would do.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return quill::fail("the tray's picture folder " + dir.string() + " is not a folder of this user's");
    // The mask takes in the setuid, setgid and sticky bits too, so 0755 and 01700 both lead to a
    // chmod, while exactly 0700 is left alone.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return quill::fail("cannot make " + dir.string() +
                           " private: " + quill::errno_text());
    return {};
}

// Filled in by indicator_library(), which hands the table out only when each pointer was found;
// users of it need no null checks. The signatures must match the C library's, as nothing checks
// them after the cast.
struct IndicatorLibrary {
    GObject* (*make)(const gchar* id, const gchar* icon_name, int category) = nullptr;
    void (*set_status)(GObject* indicator, int status) = nullptr;
    void (*set_menu)(GObject* indicator, GtkMenu* menu) = nullptr;
    void (*set_icon_theme_path)(GObject* indicator, const gchar* path) = nullptr;
    void (*set_title)(GObject* indicator, const gchar* title) = nullptr;
    void (*set_icon)(GObject* indicator, const gchar* icon_name) = nullptr;
};

namespace {

// F is deduced from the table's field, so the symbol is cast to the type declared there. A missing
// symbol gives false and ends the caller's && chain.
template <class F>
bool bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

// Loaded once and kept for the life of the process (its GObject types
// cannot be unloaded).
const IndicatorLibrary* indicator_library() {
    // The static initializer runs once even with several threads calling, and a failure is
    // remembered as well: a null result is not tried again.
    static const IndicatorLibrary* loaded = [] () -> const IndicatorLibrary* {
        // The first file that loads and has all six functions wins; one that loads but lacks any
        // is logged and the next is tried.
        for (const char* file : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
            if (!handle) continue;
            auto lib = std::make_unique<IndicatorLibrary>();
            if (bind(handle, "app_indicator_new", lib->make) && bind(handle, "app_indicator_set_status", lib->set_status) &&
                bind(handle, "app_indicator_set_menu", lib->set_menu) &&
                bind(handle, "app_indicator_set_icon_theme_path", lib->set_icon_theme_path) &&
                bind(handle, "app_indicator_set_title", lib->set_title) &&
                bind(handle, "app_indicator_set_icon", lib->set_icon))
                return lib.release();  // kept for the life of the process
            quill::log::warn(k_log, "[tray] {} lacks the indicator functions", file);
        }
        return nullptr;
    }();
    return loaded;
}

// Saves the tray picture as "<dir>/<name>.png"; false when it cannot.
bool save_icon(const Image& image, const fs::path& dir, const std::string& name) {
    // The picture must be tightly packed RGBA with four bytes a pixel: 32 by 32 needs exactly
    // 4,096 bytes. Anything else would let the pixbuf read past the buffer or show a skewed
    // picture.
    if (image.width == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) return false;
    if (auto made = make_own_icon_folder(dir); !made) {
        quill::log::warn(k_log, "[tray] {}", made.error());
        return false;
    }
    // The pixbuf only borrows the pixels and has no free function, so the image must outlive it;
    // here both last until the file is saved.
    auto pixbuf = adopt(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr));
    g_autoptr(GError) error = nullptr;
    const std::string file = (dir / (name + ".png")).string();
    const bool saved = gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr);
    if (!saved) quill::log::warn(k_log, "[tray] cannot save the tray picture: {}", error ? error->message : "unknown");
    return saved;
}

// Where the desktop runs no status-notifier watcher, the indicator library
// falls back to a GtkStatusIcon and, on every change, looks for its icon
// folder in the default icon theme's search path with a scan that runs past
// the end of the list when the folder is not in it (reading beyond the
// array until it meets a pointer that is not null, or unmapped memory).
// With the folder already on the path the scan stops at it; GTK finds the
// picture there all the same.
void put_on_icon_search_path(const fs::path& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    g_auto(GStrv) paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    // The library compares the text as it was handed over.
    for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], dir.c_str()) == 0;
    if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// What a menu entry's handler needs. The tray is held weakly because the tray owns the menu, and a
// strong pointer back would keep both alive for good.
struct ItemData {
    std::weak_ptr<GtkTray> tray;
    std::string id;
};

}  // namespace

std::shared_ptr<GtkTray> GtkTray::create(App::Impl& app, const TrayConfig& config, const std::optional<Image>& icon) {
    const IndicatorLibrary* lib = indicator_library();
    if (!lib) {
        quill::log::warn(k_log, "[tray] no application-indicator library could be loaded; the application has no tray");
        return nullptr;
    }
    // The stock icon name stays in use when there is no picture, no cache folder, or the picture
    // cannot be saved; the tray is made all the same.
    std::string icon_name = "application-x-executable";
    const fs::path icon_dir = app.dirs().cache / "tray";
    const auto& program = app.context.config.program_name;
    const std::string own_icon = (program.empty() ? std::string("application") : program) + "-tray";
    if (icon && !app.dirs().cache.empty() && save_icon(*icon, icon_dir, own_icon)) icon_name = own_icon;
    auto indicator =
        adopt(lib->make(app.context.config.identifier.c_str(), icon_name.c_str(), k_category_application_status));
    if (!indicator) {
        quill::log::warn(k_log, "[tray] the indicator library made no indicator");
        return nullptr;
    }
    // Only a picture saved here needs the folder; a stock name is found in the icon theme. The
    // search path comes before the library hears of the folder, for the reason given at
    // put_on_icon_search_path.
    if (icon_name == own_icon) {
        put_on_icon_search_path(icon_dir);
        lib->set_icon_theme_path(indicator.get(), icon_dir.c_str());
    }
    if (config.title && !config.title->empty()) lib->set_title(indicator.get(), config.title->c_str());
    lib->set_status(indicator.get(), k_status_active);
    return std::make_shared<GtkTray>(app, config.id.value_or("main"), *lib, std::move(indicator));
}

GtkTray::GtkTray(App::Impl& app, std::string id, const IndicatorLibrary& library, gobj_ptr<GObject> indicator)
    : app_(app), main_(app.main), id_(std::move(id)), library_(library), indicator_(std::move(indicator)) {}

GtkTray::~GtkTray() = default;

quill::Status GtkTray::set_menu(const Menu& menu) {
    // Runs on the main thread and hands its status back to the caller, so capturing the menu by
    // reference is sound.
    return main_.call([&]() -> quill::Status {
        if (!indicator_) return quill::fail("the tray icon " + id_ + " is gone");
        // Sunk: the floating reference becomes ours.
        auto widget = adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
        for (const MenuItem& item : menu.items()) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(entry, item.enabled);
            // The closure owns its ItemData: the destroy callback deletes it when the entry's
            // handler goes away, so a replaced menu frees its items' data.
            g_signal_connect_data(
                entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                    auto* data = static_cast<ItemData*>(p);
                    if (auto tray = data->tray.lock()) tray->item_chosen(data->id);
                }),
                new ItemData{weak_from_this(), item.id},
                +[](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags{});
            gtk_menu_shell_append(GTK_MENU_SHELL(widget.get()), entry);
        }
        gtk_widget_show_all(widget.get());
        library_.set_menu(indicator_.get(), GTK_MENU(widget.get()));
        // The old menu is let go only after the indicator has the new one.
        menu_ = std::move(widget);
        return {};
    });
}

void GtkTray::on_menu_event(MenuListener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void GtkTray::item_chosen(const std::string& item_id) {
    // The listeners are called on a copy, outside the lock, so one of them may add another
    // listener without a deadlock. One added that way hears from the next choice on.
    std::vector<MenuListener> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    for (auto& listener : listeners) {
        // An exception must not unwind through GTK's C signal code, and one failing listener does
        // not keep the rest from being called.
        try {
            listener(app_, item_id);
        } catch (...) {
            quill::report_current_exception();
        }
    }
}

std::shared_ptr<GtkTray> GtkTray::create_named(App::Impl& app, const std::string& id) {
    const IndicatorLibrary* lib = indicator_library();
    if (!lib) return nullptr;
    // The indicator's own id is unique per process on the bus path; the
    // page's id only names it for the page.
    const std::string indicator_id = app.context.config.identifier + "-" + id;
    // Starts with a stock icon, as the picture comes later through set_icon_file.
    auto indicator = adopt(lib->make(indicator_id.c_str(), "application-x-executable", k_category_application_status));
    if (!indicator) return nullptr;
    lib->set_status(indicator.get(), k_status_active);
    return std::make_shared<GtkTray>(app, id, *lib, std::move(indicator));
}

void GtkTray::set_native_menu(GtkWidget* menu) {
    if (!indicator_) return;
    // Sinking takes over a floating widget, or adds a reference to one that is owned already;
    // either way exactly one reference is ours to release.
    auto widget = adopt(GTK_WIDGET(g_object_ref_sink(menu)));
    gtk_widget_show_all(widget.get());
    library_.set_menu(indicator_.get(), GTK_MENU(widget.get()));
    menu_ = std::move(widget);
}

void GtkTray::set_icon_file(const fs::path& dir, const std::string& name) {
    if (!indicator_) return;
    put_on_icon_search_path(dir);
    library_.set_icon_theme_path(indicator_.get(), dir.c_str());
    // The name goes last, when the folder it is to be found in is already known to both GTK and
    // the indicator.
    library_.set_icon(indicator_.get(), name.c_str());
}

void GtkTray::set_title(const std::string& title) {
    if (indicator_) library_.set_title(indicator_.get(), title.c_str());
}

void GtkTray::set_visible(bool visible) {
    if (indicator_) library_.set_status(indicator_.get(), visible ? k_status_active : k_status_passive);
}

void GtkTray::remove() {
    if (!indicator_) return;
    // Set passive first, while there is still an indicator to tell. A second call returns early.
    library_.set_status(indicator_.get(), k_status_passive);
    indicator_.reset();
    menu_.reset();
}

}  // namespace shell::gtk

/*
 * Answers the page's tray commands by making, finding, changing and removing GtkTray icons. A call
 * passes through two stages: prepare() reads icon bytes and checks chosen folders on the calling
 * thread, then run() does the rest on the main thread, where all of the plugin's changing state
 * lives. The page names a tray by a resource id, and trays_ maps its text id to that number. Menus
 * come from the menu plugin's model; a tray showing one keeps a watch on the model, which has to
 * be forgotten before the menu is replaced or the tray removed.
 */
#include "tray_plugin.hpp"

#include "core/private_files.hpp"
#include "icon_bytes.hpp"
#include "icon_picture.hpp"
#include "tray_impl.hpp"

namespace shell::gtk {
namespace {
namespace fs = std::filesystem;
using plugins::error;
using plugins::Json;
using plugins::not_mine;
using plugins::PluginCall;
using plugins::PluginResult;
using plugins::reply;
using plugins::ResourceId;

// The plugin's record of one tray, kept in the application's resource table. It shares the
// GtkTray, so the application's own tray can have a record here as well.
struct TrayResource : plugins::Resource {
    std::shared_ptr<GtkTray> tray;
    std::string id;
    // main thread
    fs::path temp_dir;
    NodePtr menu;
    // The model's number for the current watch, where 0 means there is none.
    int watch = 0;
    std::string tooltip;
};

// A tray id as part of a file name: letters, digits, "-" and "_" only, so
// an id can never name another folder.
std::string file_name_part(std::string_view id) {
    // Works byte by byte, one "_" for each byte outside the set: "a/b.c" becomes "a_b_c", and a
    // two-byte UTF-8 letter becomes "__". Different ids can therefore give the same part; the
    // serial number in set_icon keeps their files apart.
    std::string out;
    for (char ch : id) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           ch == '-' || ch == '_';
        out.push_back(plain ? ch : '_');
    }
    return out;
}

// What a call needs from the disk, read on the calling (pool) thread so the
// main thread never waits on a slow or blocking path.
struct Prepared {
    // Left empty when the call gives no icon or a null one, in which case the tray's picture stays
    // as it is.
    std::optional<std::vector<std::uint8_t>> icon;  // the new icon's bytes
    std::optional<fs::path> temp_dir;               // a chosen folder that passed the check
};

class TrayPlugin : public plugins::PluginCommands {
public:
    TrayPlugin(App::Impl& app, std::shared_ptr<MenuPlugin> menus) : app_(app), menus_(std::move(menus)) {}
    std::string_view name() const override { return "tray"; }

    PluginResult call(const PluginCall& c) override {
        static constexpr std::string_view known[] = {
            "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
            "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
        // Unknown commands are turned away before any argument is read or the main thread is
        // troubled.
        if (std::find(std::begin(known), std::end(known), c.command) == std::end(known)) return not_mine();
        auto prepared = prepare(c);
        if (!prepared) return error(prepared.error());
        // The lambda's result is this call's result, so the call and the prepared data outlive the
        // references it captures.
        return app_.main.call([&]() -> PluginResult { return run(c, *prepared); });
    }

private:
    // A folder the page chose for the tray's pictures must be one its own
    // fs plugin could write in; it is made when missing (one level only, as
    // the page's own mkdir would).
    quill::Result<fs::path> chosen_temp_dir(const PluginCall& c, const std::string& text) const {
        const fs::path dir(text);
        // A NUL is refused because C file functions would stop at it and use a shorter path than
        // the one checked. A relative path would depend on the process's working directory.
        if (text.empty() || text.find('\0') != std::string::npos || !dir.is_absolute() ||
            !page_fs_allows(c, *app_.context.acl, "plugin:fs|write_file", dir))
            return quill::fail("forbidden path: " + text);
        return dir;
    }

    // Touches none of the plugin's main-thread members. An error here ends the call before run(),
    // so a refused folder or unreadable icon changes nothing on the tray.
    quill::Result<Prepared> prepare(const PluginCall& c) const {
        const std::string_view cmd = c.command;
        Prepared out;
        auto take_icon = [&](const Json& icon) -> quill::Status {
            auto bytes = icon_bytes(c, *app_.context.acl, icon);
            if (!bytes) return quill::fail(bytes.error());
            if (!icon.is_null()) out.icon = std::move(*bytes);
            return {};
        };
        if (cmd == "new") {
            auto options = quill::take_arg<std::optional<Json>>(c.payload, cmd, "options");
            if (!options) return quill::fail(options.error());
            const Json o = options->value_or(Json::object());
            if (!o.is_object()) return out;  // run() answers it
            if (o.contains("icon") && !o["icon"].is_null())
                if (auto s = take_icon(o["icon"]); !s) return quill::fail(s.error());
            if (o.contains("tempDirPath") && o["tempDirPath"].is_string()) {
                auto dir = chosen_temp_dir(c, o["tempDirPath"].get<std::string>());
                if (!dir) return quill::fail(dir.error());
                out.temp_dir = std::move(*dir);
            }
        } else if (cmd == "set_icon" || cmd == "set_icon_with_as_template") {
            auto icon = quill::take_arg<Json>(c.payload, cmd, "icon");
            if (!icon) return quill::fail(icon.error());
            if (auto s = take_icon(*icon); !s) return quill::fail(s.error());
        } else if (cmd == "set_temp_dir_path") {
            auto path = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "path");
            if (!path) return quill::fail(path.error());
            if (*path) {  // else the application's own folder
                auto dir = chosen_temp_dir(c, **path);
                if (!dir) return quill::fail(dir.error());
                out.temp_dir = std::move(*dir);
            }
        }
        return out;
    }

    // Main thread.
    PluginResult run(const PluginCall& c, const Prepared& prepared) {
        const std::string_view cmd = c.command;
        if (cmd == "new") return make(c, prepared);
        if (cmd == "get_by_id" || cmd == "remove_by_id") {
            auto id = quill::take_arg<std::string>(c.payload, cmd, "id");
            if (!id) return error(id.error());
            auto found = by_id(*id);
            // An id that is not found is a null reply here, not an error, so the page can ask
            // whether a tray exists.
            if (cmd == "get_by_id") return reply(found ? Json(found->first) : Json(nullptr));
            if (!found) return error("tray icon not found: " + *id);
            // The watch and the indicator go first, then the resource and the id. The record stays
            // alive through these steps because found holds a reference of its own.
            drop(found->second);
            (void)app_.resources().close(found->first);
            trays_.erase(*id);
            return reply(nullptr);
        }
        // Each command from here on names its tray by resource id; a number that is closed or
        // belongs to another kind of resource ends in an error.
        auto rid = quill::take_arg<ResourceId>(c.payload, cmd, "rid");
        if (!rid) return error(rid.error());
        auto tray = app_.resources().get<TrayResource>(*rid);
        if (!tray) return error(tray.error());
        TrayResource& t = **tray;
        if (cmd == "set_icon" || cmd == "set_icon_with_as_template") {
            if (prepared.icon)
                if (auto s = set_icon(c, t, *prepared.icon); !s) return error(s.error());
        } else if (cmd == "set_menu") {
            auto menu = quill::take_arg<std::optional<ResourceId>>(c.payload, cmd, "menu");
            if (!menu) return error(menu.error());
            if (auto s = set_menu(t, *menu); !s) return error(s.error());
        } else if (cmd == "set_title") {
            auto title = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "title");
            if (!title) return error(title.error());
            // A missing or null title becomes an empty one, which clears the text.
            t.tray->set_title(title->value_or(""));
        } else if (cmd == "set_tooltip") {
            // Application indicators show no tooltip; kept for the page.
            auto tooltip = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "tooltip");
            if (!tooltip) return error(tooltip.error());
            t.tooltip = tooltip->value_or("");
        } else if (cmd == "set_visible") {
            auto visible = quill::take_arg<bool>(c.payload, cmd, "visible");
            if (!visible) return error(visible.error());
            t.tray->set_visible(*visible);
        } else if (cmd == "set_temp_dir_path") {
            // Used from the next set_icon on; the picture already shown keeps its file and folder.
            // Without a path the tray goes back to the application's own folder.
            t.temp_dir = prepared.temp_dir.value_or(default_temp_dir());
        } else {
            // set_icon_as_template, set_show_menu_on_left_click: the panel
            // decides how an indicator looks and opens its menu on a click.
            auto flag = quill::take_arg<bool>(c.payload, cmd, cmd == "set_icon_as_template" ? "asTemplate" : "onLeft");
            if (!flag) return error(flag.error());
        }
        return reply(nullptr);
    }

    fs::path default_temp_dir() const { return app_.dirs().cache / "tray"; }

    // Finds a tray by its text id, and may change state on the way: an entry whose resource was
    // closed elsewhere is erased, and the application's own tray is registered the first time it
    // is asked for.
    std::optional<std::pair<ResourceId, std::shared_ptr<TrayResource>>> by_id(const std::string& id) {
        if (auto it = trays_.find(id); it != trays_.end()) {
            if (auto t = app_.resources().get<TrayResource>(it->second)) return std::pair{it->second, *t};
            trays_.erase(it);
        }
        // The application's own tray, made at start.
        if (app_.tray_ && app_.tray_->id() == id) {
            // From here on the record is found through trays_, so later lookups give the same
            // resource id while it stays open.
            auto t = std::make_shared<TrayResource>();
            t->tray = app_.tray_;
            t->id = id;
            t->temp_dir = default_temp_dir();
            const ResourceId rid = app_.resources().add(t);
            trays_[id] = rid;
            return std::pair{rid, t};
        }
        return std::nullopt;
    }

    // Makes a tray with a record of its own. Picture and menu are set before the record is added
    // to the resources and trays_, so when either fails the page gets an error and no half-made
    // tray stays registered.
    PluginResult make(const PluginCall& c, const Prepared& prepared) {
        auto options = quill::take_arg<std::optional<Json>>(c.payload, c.command, "options");
        if (!options) return error(options.error());
        const Json o = options->value_or(Json::object());
        if (!o.is_object()) return error("the tray icon's options must be an object");
        std::string id = o.contains("id") && o["id"].is_string() ? o["id"].get<std::string>() : "";
        // The first tray without an id is "tray-1", the next "tray-2". The duplicate check below
        // covers these made-up ids too, and the application's own tray.
        if (id.empty()) id = "tray-" + std::to_string(next_id_++);
        if (by_id(id)) return error("a tray icon with the id " + id + " exists already");
        auto tray = GtkTray::create_named(app_, id);
        if (!tray) return error("this desktop has no tray (no application-indicator library)");
        auto t = std::make_shared<TrayResource>();
        t->tray = tray;
        t->id = id;
        t->temp_dir = prepared.temp_dir.value_or(default_temp_dir());
        if (prepared.icon)
            if (auto s = set_icon(c, *t, *prepared.icon); !s) return error(s.error());
        if (o.contains("menu") && o["menu"].is_number_unsigned())
            if (auto s = set_menu(*t, o["menu"].get<ResourceId>()); !s) return error(s.error());
        // Options of the wrong type are passed over here, not reported.
        if (o.contains("title") && o["title"].is_string()) tray->set_title(o["title"].get<std::string>());
        if (o.contains("tooltip") && o["tooltip"].is_string()) t->tooltip = o["tooltip"].get<std::string>();
        const ResourceId rid = app_.resources().add(t);
        trays_[id] = rid;
        return reply(Json{{"rid", rid}, {"id", id}});
    }

    // Makes the tray's picture folder: the application's own is private
    // (0700); a chosen one was checked and is made one level only.
    quill::Status make_temp_dir(const fs::path& dir) const {
        // Compared as paths, so a page that chooses this very folder gets the private one as well.
        if (dir == default_temp_dir()) return make_own_icon_folder(dir);
        std::error_code ec;
        // A folder that exists already is no error; a missing parent is.
        fs::create_directory(dir, ec);
        if (ec) return quill::fail("cannot make " + dir.string() + ": " + quill::io_error_text(ec));
        return {};
    }

    // Turns the bytes into a PNG in the tray's folder and points the indicator at it. The bytes
    // are decoded first, so data that is no picture fails before a folder or file is made.
    quill::Status set_icon(const PluginCall& c, TrayResource& t, const std::vector<std::uint8_t>& bytes) {
        auto p = icon_picture(bytes);
        if (!p) return quill::fail(p.error());
        if (auto made = make_temp_dir(t.temp_dir); !made) return made;
        // A new name each time: the panel reloads an icon only when its name changes.
        const std::string name =
            app_.context.config.program_name + "-" + file_name_part(t.id) + "-" + std::to_string(++icon_serial_);
        // With the program name "app", the tray id "a/b" and a serial of 3, the file is
        // "app-a_b-3.png". The name handed to the indicator has no ".png".
        const fs::path file = t.temp_dir / (name + ".png");
        // The folder passed its check when it was chosen, but the page's rules are asked again
        // about the exact file, using the call at hand. The application's own folder needs no
        // leave from them.
        if (t.temp_dir != default_temp_dir() && !page_fs_allows(c, *app_.context.acl, "plugin:fs|write_file", file))
            return quill::fail("forbidden path: " + file.string());
        g_autoptr(GError) err = nullptr;
        gchar* png = nullptr;
        gsize size = 0;
        if (!gdk_pixbuf_save_to_buffer(p->get(), &png, &size, "png", &err, nullptr))
            return quill::fail("cannot write the tray icon: " + std::string(err ? err->message : "?"));
        // Copied by length, as PNG data contains zero bytes; the buffer came from GLib and goes
        // back through g_free.
        const std::string data(png, size);
        g_free(png);
        // Written whole beside and renamed in: a link put at the name is
        // replaced, never followed.
        if (auto w = quill::write_file_atomic(file, data, 0600); !w)
            return quill::fail("cannot write the tray icon to " + t.temp_dir.string() + ": " +
                               quill::io_error_text(w.error()));
        // Comes after the write, so the panel is never given a name whose file is not there yet.
        t.tray->set_icon_file(t.temp_dir, name);
        return {};
    }

    quill::Status set_menu(TrayResource& t, std::optional<ResourceId> rid) {
        MenuModel& model = menu_model(*menus_);
        // The old watch goes first; otherwise its render could later put the former menu back over
        // the new one.
        if (t.watch) model.forget(t.watch);
        t.watch = 0;
        t.menu = nullptr;
        if (!rid) {
            // Taking the menu away means giving the indicator an empty one.
            t.tray->set_native_menu(gtk_menu_new());
            return {};
        }
        auto menu = menu_of(app_, *rid);
        if (!menu) return quill::fail(menu.error());
        t.menu = *menu;
        // The lambda holds the tray and the menu node by shared ownership, not the record, so it
        // stays valid for as long as the model keeps it. Each run builds a fresh widget, and
        // set_native_menu lets the former one go.
        auto render = [&model, tray = t.tray, menu = *menu] {
            GtkWidget* widget = gtk_menu_new();
            model.fill(GTK_MENU_SHELL(widget), menu, nullptr, "main");
            tray->set_native_menu(widget);
        };
        render();
        // Kept so that set_menu or drop can end the watch.
        t.watch = model.watch(render);
        return {};
    }

    // Ends the watch before the indicator goes. The GtkTray itself may live on with other holders,
    // such as the application, but its setters then do nothing.
    void drop(const std::shared_ptr<TrayResource>& t) {
        if (t->watch) menu_model(*menus_).forget(t->watch);
        t->watch = 0;
        t->tray->remove();
    }

    App::Impl& app_;
    std::shared_ptr<MenuPlugin> menus_;
    std::map<std::string, ResourceId, std::less<>> trays_;  // main thread
    int next_id_ = 1;                                       // main thread
    // Shared by all trays and raised before each use, so no two pictures of one run get the same
    // name.
    int icon_serial_ = 0;                                   // main thread
};

}  // namespace

std::shared_ptr<plugins::PluginCommands> tray_plugin(App::Impl& app, std::shared_ptr<MenuPlugin> menus) {
    return std::make_shared<TrayPlugin>(app, std::move(menus));
}

}  // namespace shell::gtk

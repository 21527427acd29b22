/*
 * Serves the page's tray commands. call turns away names it does not know and takes the rest to
 * the main thread, where run reads the arguments and acts. A tray lives as a TrayResource in the
 * application's resource table, and trays_ maps its text id to the number the page uses. by_id
 * joins the two, make adds new trays, and both make and run go through set_icon and set_menu. On
 * removal, drop comes before the resource is closed, so that the menu model no longer redraws that
 * tray.
 */
#include "gtk/tray_plugin.hpp"

#include <fstream>
#include <iterator>

#include "gtk/icon_bytes.hpp"
#include "gtk/tray_impl.hpp"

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

// What one tray keeps between commands. The callback given to the menu model holds the GtkTray
// too, so this struct is not its sole owner.
struct TrayResource : plugins::Resource {
    std::shared_ptr<GtkTray> tray;
    std::string id;
    // main thread
    fs::path temp_dir;
    int icon_serial = 0;
    NodePtr menu;
    // The number that the menu model's watch returned, needed to forget it; 0 means no watch.
    int watch = 0;
    std::string tooltip;
};

// The picture as the page gives it: the bytes of an image file, or a path.
quill::Result<gobj_ptr<GdkPixbuf>> picture(const Json& icon) {
    g_autoptr(GError) err = nullptr;
    if (icon.is_string()) {
        GdkPixbuf* p = gdk_pixbuf_new_from_file(icon.get<std::string>().c_str(), &err);
        if (!p) return quill::fail("cannot read the icon " + icon.get<std::string>() + ": " + (err ? err->message : "?"));
        return adopt(p);
    }
    if (!icon.is_array()) return quill::fail("an icon is the bytes of an image file or its path");
    auto bytes = icon_byte_array(icon);
    if (!bytes) return quill::fail(std::move(bytes.error()));
    auto loader = adopt(gdk_pixbuf_loader_new());
    const bool ok = gdk_pixbuf_loader_write(loader.get(), bytes->data(), bytes->size(), &err);
    // The loader must be closed even after a failed write. err is passed only when the write went
    // well, since a GError that is already set must not be set again.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), ok ? &err : nullptr);
    GdkPixbuf* p = ok && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!p) return quill::fail(std::string("the icon is no image this system reads") + (err ? ": " + std::string(err->message) : ""));
    // The loader owns the pixbuf it hands out, so a reference is taken before the loader goes
    // away. The file branch above gets a reference of its own and adopts it.
    return retain(p);
}

class TrayPlugin : public plugins::PluginCommands {
public:
    TrayPlugin(App::Impl& app, std::shared_ptr<MenuPlugin> menus) : app_(app), menus_(std::move(menus)) {}
    std::string_view name() const override { return "tray"; }

    PluginResult call(const PluginCall& c) override {
        static constexpr std::string_view known[] = {
            "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
            "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
        // Checked before the switch to the main thread, so a command for another plugin does not
        // wait for it.
        if (std::find(std::begin(known), std::end(known), c.command) == std::end(known)) return not_mine();
        return app_.main.call([&]() -> PluginResult { return run(c); });
    }

private:
    // Main thread.
    PluginResult run(const PluginCall& c) {
        const std::string_view cmd = c.command;
        if (cmd == "new") return make(c);
        if (cmd == "get_by_id" || cmd == "remove_by_id") {
            auto id = quill::take_arg<std::string>(c.payload, cmd, "id");
            if (!id) return error(id.error());
            // An unknown id is an ordinary null for get_by_id but an error for remove_by_id.
            auto found = by_id(*id);
            if (cmd == "get_by_id") return reply(found ? Json(found->first) : Json(nullptr));
            if (!found) return error("tray icon not found: " + *id);
            drop(found->second);
            (void)app_.resources().close(found->first);
            trays_.erase(*id);
            return reply(nullptr);
        }
        auto rid = quill::take_arg<ResourceId>(c.payload, cmd, "rid");
        if (!rid) return error(rid.error());
        auto tray = app_.resources().get<TrayResource>(*rid);
        if (!tray) return error(tray.error());
        TrayResource& t = **tray;
        if (cmd == "set_icon" || cmd == "set_icon_with_as_template") {
            auto icon = quill::take_arg<Json>(c.payload, cmd, "icon");
            if (!icon) return error(icon.error());
            if (auto s = set_icon(t, *icon); !s) return error(s.error());
        } else if (cmd == "set_menu") {
            auto menu = quill::take_arg<std::optional<ResourceId>>(c.payload, cmd, "menu");
            if (!menu) return error(menu.error());
            if (auto s = set_menu(t, *menu); !s) return error(s.error());
        } else if (cmd == "set_title") {
            auto title = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "title");
            if (!title) return error(title.error());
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
            auto path = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "path");
            if (!path) return error(path.error());
            t.temp_dir = *path ? fs::path(**path) : default_temp_dir();
        } else {
            // set_icon_as_template, set_show_menu_on_left_click: the panel
            // decides how an indicator looks and opens its menu on a click.
            auto flag = quill::take_arg<bool>(c.payload, cmd, cmd == "set_icon_as_template" ? "asTemplate" : "onLeft");
            // The flag is read only so that a missing or mistyped one is still an error.
            if (!flag) return error(flag.error());
        }
        return reply(nullptr);
    }

    fs::path default_temp_dir() const { return app_.dirs().cache / "tray"; }

    // Finds a tray by its text id and gives its resource number too. The lookup can change trays_:
    // a stale entry goes, and the application's own tray gets a resource the first time it is
    // asked for.
    std::optional<std::pair<ResourceId, std::shared_ptr<TrayResource>>> by_id(const std::string& id) {
        if (auto it = trays_.find(id); it != trays_.end()) {
            if (auto t = app_.resources().get<TrayResource>(it->second)) return std::pair{it->second, *t};
            // A resource closed by its number leaves its entry here; dropping it frees the id for
            // make.
            trays_.erase(it);
        }
        // The application's own tray, made at start.
        if (app_.tray_ && app_.tray_->id() == id) {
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

    // Registers the tray last: if the icon or the menu fails, the page gets an error and neither
    // trays_ nor the resource table holds the new tray. Values of the wrong type for id,
    // tempDirPath, menu, title and tooltip are passed over, while a bad icon is an error.
    PluginResult make(const PluginCall& c) {
        auto options = quill::take_arg<std::optional<Json>>(c.payload, c.command, "options");
        if (!options) return error(options.error());
        const Json o = options->value_or(Json::object());
        if (!o.is_object()) return error("the tray icon's options must be an object");
        std::string id = o.contains("id") && o["id"].is_string() ? o["id"].get<std::string>() : "";
        // The first unnamed tray is "tray-1"; the number moves on with each unnamed one.
        if (id.empty()) id = "tray-" + std::to_string(next_id_++);
        if (by_id(id)) return error("a tray icon with the id " + id + " exists already");
        auto tray = GtkTray::create_named(app_, id);
        if (!tray) return error("this desktop has no tray (no application-indicator library)");
        auto t = std::make_shared<TrayResource>();
        t->tray = tray;
        t->id = id;
        t->temp_dir = o.contains("tempDirPath") && o["tempDirPath"].is_string()
                          ? fs::path(o["tempDirPath"].get<std::string>())
                          : default_temp_dir();
        if (o.contains("icon") && !o["icon"].is_null())
            if (auto s = set_icon(*t, o["icon"]); !s) return error(s.error());
        if (o.contains("menu") && o["menu"].is_number_unsigned())
            if (auto s = set_menu(*t, o["menu"].get<ResourceId>()); !s) return error(s.error());
        if (o.contains("title") && o["title"].is_string()) tray->set_title(o["title"].get<std::string>());
        if (o.contains("tooltip") && o["tooltip"].is_string()) t->tooltip = o["tooltip"].get<std::string>();
        const ResourceId rid = app_.resources().add(t);
        trays_[id] = rid;
        return reply(Json{{"rid", rid}, {"id", id}});
    }

    quill::Status set_icon(TrayResource& t, const Json& icon) {
        if (icon.is_null()) return {};
        auto p = picture(icon);
        if (!p) return quill::fail(p.error());
        std::error_code ec;
        // A failure here is not reported at once; if the folder cannot be used, the save below
        // fails and says so.
        fs::create_directories(t.temp_dir, ec);
        // A new name each time: the panel reloads an icon only when its name changes.
        const std::string name = app_.context.config.program_name + "-" + t.id + "-" + std::to_string(++t.icon_serial);
        const std::string file = (t.temp_dir / (name + ".png")).string();
        g_autoptr(GError) err = nullptr;
        if (!gdk_pixbuf_save(p->get(), file.c_str(), "png", &err, nullptr))
            return quill::fail("cannot write the tray icon to " + t.temp_dir.string() + ": " + (err ? err->message : "?"));
        t.tray->set_icon_file(t.temp_dir, name);
        return {};
    }

    // Draws the menu once, then again whenever the model calls the watch. The tray gets a newly
    // built widget each time.
    quill::Status set_menu(TrayResource& t, std::optional<ResourceId> rid) {
        MenuModel& model = menu_model(*menus_);
        // The old watch goes first, or a change in the old menu would draw it over the new one.
        if (t.watch) model.forget(t.watch);
        t.watch = 0;
        t.menu = nullptr;
        if (!rid) {
            t.tray->set_native_menu(gtk_menu_new());
            return {};
        }
        auto menu = menu_of(app_, *rid);
        if (!menu) return quill::fail(menu.error());
        t.menu = *menu;
        // The model keeps this closure after set_menu returns, so it holds its own pointers to the
        // tray and the menu, not a reference to t.
        auto render = [&model, tray = t.tray, menu = *menu] {
            GtkWidget* widget = gtk_menu_new();
            model.fill(GTK_MENU_SHELL(widget), menu, nullptr, "main");
            tray->set_native_menu(widget);
        };
        render();
        t.watch = model.watch(render);
        return {};
    }

    // The watch's closure owns a pointer to the tray, so it has to be forgotten or it would go on
    // drawing a removed tray. Setting the number to 0 keeps a second call from forgetting it
    // twice.
    void drop(const std::shared_ptr<TrayResource>& t) {
        if (t->watch) menu_model(*menus_).forget(t->watch);
        t->watch = 0;
        t->tray->remove();
    }

    App::Impl& app_;
    std::shared_ptr<MenuPlugin> menus_;
    std::map<std::string, ResourceId, std::less<>> trays_;  // main thread
    int next_id_ = 1;                                       // main thread
};

}  // namespace

std::shared_ptr<plugins::PluginCommands> tray_plugin(App::Impl& app, std::shared_ptr<MenuPlugin> menus) {
    return std::make_shared<TrayPlugin>(app, std::move(menus));
}

}  // namespace shell::gtk

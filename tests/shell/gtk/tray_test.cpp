// The tray plugin on the real shell under Xvfb, with the test as the
// desktop's status-notifier host on the private session bus: a tray icon
// the page makes shows up as an item with its title, icon folder and menu
// (read over com.canonical.dbusmenu), a click on its menu reaches the
// item's handler, the menu follows changes, and get_by_id finds the
// application's own "main" tray.
#include "shell_on_display.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <fstream>

#include "core/runtime.hpp"

namespace shell::testing_display {
namespace {
namespace fs = std::filesystem;

constexpr const char* k_watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Item {
    std::string service, path;
};

// The status-notifier watcher: takes the items' registrations.
class TrayHost {
public:
    TrayHost() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(k_watcher_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {&TrayHost::method, &TrayHost::property, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              nullptr, nullptr, this, nullptr);
    }
    ~TrayHost() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_object_unref(bus_);
    }
    std::vector<Item> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    GDBusConnection* bus() const { return bus_; }

private:
    static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                       GVariant* params, GDBusMethodInvocation* call, gpointer p) {
        auto* self = static_cast<TrayHost*>(p);
        if (std::string_view(name) == "RegisterStatusNotifierItem") {
            const gchar* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            std::lock_guard lock(self->mutex_);
            if (arg[0] == '/') self->items_.push_back({sender, arg});
            else self->items_.push_back({arg, "/StatusNotifierItem"});
        }
        g_dbus_method_invocation_return_value(call, nullptr);
    }
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer) {
        const std::string_view n(name);
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    GDBusConnection* bus_ = nullptr;
    guint object_ = 0, owner_ = 0;
    mutable std::mutex mutex_;
    std::vector<Item> items_;
};

GVariant* call_bus(GDBusConnection* bus, const Item& at, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, at.service.c_str(), path, interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) g_clear_error(&error);
    return reply;
}

std::string item_property(GDBusConnection* bus, const Item& item, const char* name) {
    GVariant* r = call_bus(bus, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!r) return {};
    GVariant* boxed = g_variant_get_child_value(r, 0);
    GVariant* value = g_variant_get_variant(boxed);
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(value, nullptr)
                          : "";
    g_variant_unref(value);
    g_variant_unref(boxed);
    g_variant_unref(r);
    return out;
}

struct Entry {
    int id;
    std::string label;
};

std::vector<Entry> menu_entries(GDBusConnection* bus, const Item& item, const std::string& menu_path) {
    std::vector<Entry> out;
    GVariant* reply = call_bus(bus, item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label)) out.push_back({id, label});
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
}

std::vector<std::string> labels(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.label);
    return out;
}

struct Seen {
    std::vector<std::string> failures;
    void check(bool ok, std::string what) {
        if (!ok) failures.push_back(std::move(what));
    }
};

std::string png_bytes() {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(p, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr);
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(p);
    return out;
}

void scenario(AppHandle& app, TrayHost& host, Seen& seen) {
    PluginCaller call(app);
    const std::string identifier = context().config.identifier;
    auto item_with_id = [&](const std::string& id) -> std::optional<Item> {
        for (const auto& item : host.items())
            if (item_property(host.bus(), item, "Id") == id) return item;
        return std::nullopt;
    };

    // The application's own tray is there by its id.
    auto main_rid = call("tray", "get_by_id", {{"id", "main"}});
    seen.check(main_rid.ok && main_rid.ok->is_number_unsigned(), "get_by_id finds main: " + main_rid.error);
    auto again = call("tray", "get_by_id", {{"id", "main"}});
    seen.check(again.ok == main_rid.ok, "get_by_id gives the same rid again");
    seen.check(call("tray", "get_by_id", {{"id", "nobody"}}).ok == Json(nullptr), "an unknown id is null");

    // A menu from the menu plugin.
    auto rid = [](const Reply& r) { return r.ok && r.ok->is_object() ? (*r.ok)["rid"].get<std::uint32_t>() : 0u; };
    const auto scene = rid(call("menu", "new", {{"kind", "MenuItem"}, {"handler", "__CHANNEL__:7"},
                                                 {"options", {{"id", "scene"}, {"text", "New scene"}}}}));
    const auto menu = rid(call("menu", "new", {{"kind", "Menu"}, {"options", {{"items", Json::array({scene,
        Json{{"kind", "MenuItem"}, {"id", "notes"}, {"text", "Notes"}}})}}}}));

    const std::string bytes = png_bytes();
    Json icon = Json::array();
    for (unsigned char b : bytes) icon.push_back(b);
    const fs::path temp = fs::path(std::getenv("HOME")) / "tray-icons";
    auto made = call("tray", "new", {{"options", {{"id", "writer"}, {"icon", icon}, {"menu", menu},
                                                  {"title", "Writing"}, {"tooltip", "Quillmark writing"},
                                                  {"tempDirPath", temp.string()}}}});
    seen.check(made.ok && (*made.ok)["id"] == "writer", "tray new: " + made.error);
    const auto tray = rid(made);
    seen.check(call("tray", "new", {{"options", {{"id", "writer"}}}}).error.find("exists already") != std::string::npos,
               "an id is used once");

    std::optional<Item> item;
    seen.check(eventually([&] { return (item = item_with_id(identifier + "-writer")).has_value(); }),
               "the page's tray registers as a status-notifier item");
    if (!item) return;
    seen.check(item_property(host.bus(), *item, "Title") == "Writing", "the title reaches the item");
    seen.check(item_property(host.bus(), *item, "IconThemePath") == temp.string(), "the icon folder reaches the item");
    const std::string icon_name = item_property(host.bus(), *item, "IconName");
    seen.check(fs::exists(temp / (icon_name + ".png")), "the icon is saved in the temporary folder: " + icon_name);

    const std::string menu_path = item_property(host.bus(), *item, "Menu");
    std::vector<Entry> entries;
    seen.check(eventually([&] {
                   entries = menu_entries(host.bus(), *item, menu_path);
                   return labels(entries) == std::vector<std::string>{"New scene", "Notes"};
               }),
               "the tray's menu is the page's menu");
    if (entries.size() == 2) {
        GVariant* clicked = call_bus(host.bus(), *item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                     g_variant_new("(isvu)", entries[0].id, "clicked", g_variant_new_int32(0), 0u),
                                     nullptr);
        if (clicked) g_variant_unref(clicked);
        auto channel = call.channel(7);
        seen.check(eventually([&] { return channel->messages().size() == 1; }), "a click reaches the item's handler");
        if (!channel->messages().empty()) seen.check(channel->messages()[0] == Json{{"id", "scene"}}, "with its id");
    }

    // The menu follows the page's changes.
    call("menu", "set_text", {{"rid", scene}, {"text", "New act"}});
    seen.check(eventually([&] {
                   return labels(menu_entries(host.bus(), *item, item_property(host.bus(), *item, "Menu"))) ==
                          std::vector<std::string>{"New act", "Notes"};
               }),
               "the tray's menu follows set_text");

    // Title, icon and visibility.
    seen.check(call("tray", "set_title", {{"rid", tray}, {"title", "Act two"}}).ok.has_value(), "set_title");
    seen.check(eventually([&] { return item_property(host.bus(), *item, "Title") == "Act two"; }), "the title changes");
    seen.check(call("tray", "set_icon", {{"rid", tray}, {"icon", icon}}).ok.has_value(), "set_icon");
    seen.check(eventually([&] { return item_property(host.bus(), *item, "IconName") != icon_name; }),
               "a new icon has a new name");
    seen.check(call("tray", "set_visible", {{"rid", tray}, {"visible", false}}).ok.has_value(), "set_visible");
    seen.check(eventually([&] { return item_property(host.bus(), *item, "Status") == "Passive"; }), "hidden is passive");
    seen.check(call("tray", "set_visible", {{"rid", tray}, {"visible", true}}).ok.has_value(), "set_visible true");
    seen.check(eventually([&] { return item_property(host.bus(), *item, "Status") == "Active"; }), "shown is active");
    for (auto [command, args] : std::vector<std::pair<std::string, Json>>{
             {"set_tooltip", {{"tooltip", "x"}}},
             {"set_icon_as_template", {{"asTemplate", true}}},
             {"set_show_menu_on_left_click", {{"onLeft", false}}},
             {"set_icon_with_as_template", {{"icon", nullptr}, {"asTemplate", false}}},
             {"set_temp_dir_path", {{"path", temp.string()}}},
         }) {
        args["rid"] = tray;
        seen.check(call("tray", command, args).ok == Json(nullptr), command);
    }
    seen.check(call("tray", "set_icon", {{"rid", tray}, {"icon", Json::array({1, 2, 3})}}).error.find("no image") !=
                   std::string::npos, "bytes that are no picture are refused");

    seen.check(call("tray", "remove_by_id", {{"id", "writer"}}).ok == Json(nullptr), "remove_by_id");
    seen.check(call("tray", "get_by_id", {{"id", "writer"}}).ok == Json(nullptr), "a removed tray is gone");
    seen.check(call("tray", "set_title", {{"rid", tray}, {"title", "x"}}).error.find("invalid") != std::string::npos,
               "its rid is closed");
}

TEST(TrayPlugin, APageTrayIconWithItsMenuOnTheStatusNotifierHost) {
    TrayHost host;
    Seen seen;
    Builder builder;
    builder.setup([&](AppHandle& app) -> quill::Status {
        quill::Runtime::global().spawn_blocking([&app, &host, &seen] {
            try {
                scenario(app, host, seen);
            } catch (const std::exception& e) {
                seen.failures.push_back(std::string("exception: ") + e.what());
            }
            app.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(context());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->run(nullptr), 0);
    for (const auto& f : seen.failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace shell::testing_display

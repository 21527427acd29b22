// The tray plugin on the real shell under Xvfb, with the test as the
// desktop's status-notifier host on the private session bus: a tray icon
// the page makes shows up as an item with its title, icon folder and menu
// (read over com.canonical.dbusmenu), a click on its menu reaches the
// item's handler, the menu follows changes, and get_by_id finds the
// application's own "main" tray.
#include "shell_on_display.hpp"

#include <filesystem>
#include <fstream>

#include "status_notifier_host.hpp"

namespace shell::testing_display {
namespace {
namespace fs = std::filesystem;

using quill::testing::call_item;
using quill::testing::item_property;
using quill::testing::menu_entries;
using Item = quill::testing::TrayItem;
using Entry = quill::testing::TrayMenuEntry;
using TrayHost = quill::testing::StatusNotifierHost;

std::vector<std::string> labels(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.label);
    return out;
}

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
        GVariant* clicked = call_item(host.bus(), *item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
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
    run_scenario([&](AppHandle& app, Seen& seen) { scenario(app, host, seen); });
}

}  // namespace
}  // namespace shell::testing_display

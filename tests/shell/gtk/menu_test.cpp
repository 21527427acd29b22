// The menu plugin on the real shell under Xvfb: a menu bar above the main
// window's web view, chosen with synthetic pointer and key events
// (xdotool), accelerators, a popup, and the tree changed and removed while
// it shows. A screenshot of the open menu is kept as a test artefact.
#include "shell_on_display.hpp"

#include <filesystem>
#include <fstream>

namespace shell::testing_display {
namespace {

// Gives 0 when the call failed or the reply is not an object, so 0 stands for "not made" and the
// callers can test a rid as a truth value. An object reply has to carry "rid", since it is read
// without a further check.
std::uint32_t rid_of(const Reply& r) { return r.ok && r.ok->is_object() ? (*r.ok)["rid"].get<std::uint32_t>() : 0; }

// Parent directories come first because an ofstream does not create them. The stream is a
// temporary, closed at the end of its statement, so the bytes are handed to the file system before
// the next plugin call reads the path.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An icon path is read only where the page's own fs plugin reads, only a
// regular file of a few MiB; a missing file and one the page may not read
// get the same answer.
void icon_paths(AppHandle& app, Seen& seen) {
    namespace fs = std::filesystem;
    PluginCaller call(app);
    const fs::path assets = app.dirs().data / "assets";
    write_file(assets / "open.png", "picture bytes");
    // This file exists, so a refusal cannot be put down to a missing file. HOME has to be set, as
    // the path is built straight from getenv.
    const fs::path secret = fs::path(std::getenv("HOME")) / "Private" / "secret.png";
    write_file(secret, "secret bytes");
    // 5 << 20 is 5 * 1,048,576 = 5,242,880 bytes. It lies in the same directory as the accepted
    // open.png, so only its size can make the answer differ.
    write_file(assets / "large.png", std::string(5 << 20, 'x'));
    auto icon_item = [&](const fs::path& icon) {
        return call("menu", "new", {{"kind", "Icon"}, {"options", {{"text", "Open"}, {"icon", icon.string()}}}});
    };
    // The rid is kept because the set_icon calls below need an existing icon item to work on.
    const auto item = rid_of(icon_item(assets / "open.png"));
    seen.check(item != 0, "an icon file the page may read is used");
    const auto outside = icon_item(secret);
    seen.check(outside.error == "cannot read the icon " + secret.string(), "a file outside the scope: " + outside.error);
    if (!outside.error.empty())  // a reader without bounds would never come back from /dev/zero
        for (const fs::path& refused : {assets / "missing.png", fs::path("/dev/zero"), assets / "large.png",
                                        fs::path("open.png")}) {
            // Each path is tried twice, for a new item and for a change to the existing one, since
            // both commands take a path from the page. The four are a missing file, a device, a
            // file that is too large, and a relative path whose name alone matches the readable
            // open.png.
            const auto r = icon_item(refused);
            seen.check(r.error == "cannot read the icon " + refused.string(), refused.string() + ": " + r.error);
            const auto set = call("menu", "set_icon", {{"rid", item}, {"icon", refused.string()}});
            seen.check(set.error == "cannot read the icon " + refused.string(), "set_icon " + refused.string() + ": " + set.error);
        }
    // An inline item carries its icon beside "kind" and "text", not under "options", and is made
    // as part of its menu. The path must be refused there too, and the error then becomes the
    // answer for the whole menu.
    const auto inline_menu = call("menu", "new", {{"kind", "Menu"}, {"options", {{"items", Json::array({Json{
        {"kind", "Icon"}, {"text", "Secret"}, {"icon", secret.string()}}})}}}});
    seen.check(inline_menu.error == "cannot read the icon " + secret.string(), "an inline icon item: " + inline_menu.error);
}

// One long sequence in which later steps rely on earlier ones. Handler messages add up: channel 1
// (Open) goes 1 by keyboard, 2 by accelerator, 3 by popup and must then stay at 3; channel 2
// (Wrap) goes 1 by click, 2 by its new accelerator. A step added in between that activates either
// item shifts the later counts.
void scenario(AppHandle& app, Seen& seen) {
    icon_paths(app, seen);
    PluginCaller call(app);
    show_main_window(app, seen);

    // The number after "__CHANNEL__:" is the one given to call.channel() below to read what the
    // handler was told.
    const auto open = rid_of(call("menu", "new", {{"kind", "MenuItem"}, {"handler", "__CHANNEL__:1"},
                                                  {"options", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}}}}));
    const auto wrap = rid_of(call("menu", "new", {{"kind", "Check"}, {"handler", "__CHANNEL__:2"},
                                                  {"options", {{"id", "wrap"}, {"text", "Wrap"}}}}));
    // The children are given in three forms: a bare rid, a pair of rid and kind, and inline
    // objects. Their order fixes the positions used later: Open 0, Wrap 1, the separator 2, Later
    // 3.
    const auto file = rid_of(call("menu", "new", {{"kind", "Submenu"}, {"options", {{"text", "File"}, {"items", Json::array({
        open, Json::array({wrap, "Check"}), Json{{"kind", "Predefined"}, {"item", "Separator"}},
        Json{{"kind", "MenuItem"}, {"id", "later"}, {"text", "Later"}, {"enabled", false}}})}}}}));
    const auto bar = rid_of(call("menu", "new", {{"kind", "Menu"}, {"options", {{"items", Json::array({file})}}}}));
    seen.check(open && wrap && file && bar, "the items are made");
    auto set = call("menu", "set_as_window_menu", {{"rid", bar}});
    seen.check(set.ok && set.ok->is_null(), "set_as_window_menu answers null the first time: " + set.error);

    // Widgets are read on the main thread and only strings come back. Each call looks the bar up
    // again, so no widget pointer is held while the tree changes between polls.
    auto bar_labels = [&] { return on_main(app, [] { return labels_of(menu_bar_of(main_window())); }); };
    auto file_labels = [&] {
        return on_main(app, [] {
            GtkWidget* item = nth_child(menu_bar_of(main_window()), 0);
            return item ? labels_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) : std::vector<std::string>{};
        });
    };
    seen.check(eventually([&] { return bar_labels() == std::vector<std::string>{"File"}; }), "the bar shows File");
    seen.check(file_labels() == std::vector<std::string>{"Open", "Wrap", "-", "Later"}, "File holds its items");

    // Open File with a click, keep a picture, choose Open with the keyboard.
    // Where File is, once the bar has its size and place on the screen.
    auto file_item_ready = [&] {
        // Mapped alone is not enough: a GTK widget that has not been laid out yet reports a width
        // of 1, and its centre would be a useless place to click.
        return on_main(app, [] {
            GtkWidget* item = nth_child(menu_bar_of(main_window()), 0);
            return item && gtk_widget_get_mapped(item) && gtk_widget_get_allocated_width(item) > 4;
        });
    };
    seen.check(eventually(file_item_ready), "File is on the screen");
    std::this_thread::sleep_for(300ms);
    // Taken once and used for every later click on File and, through its xid, for every focus
    // change. It holds only while the window stays put and File stays first in the bar.
    const auto file_point = on_main(app, [] { return centre_of(nth_child(menu_bar_of(main_window()), 0)); });
    auto submenu_mapped = [&] {
        return on_main(app, [] {
            GtkWidget* item = nth_child(menu_bar_of(main_window()), 0);
            GtkWidget* sub = item ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr;
            return sub && gtk_widget_get_mapped(sub);
        });
    };
    // A click on File, as a user makes it: pointer there, press, release.
    auto open_file = [&] {
        xdotool({"mousemove", "--sync", std::to_string(file_point.x), std::to_string(file_point.y)});
        std::this_thread::sleep_for(100ms);
        xdotool({"click", "1"});
        return eventually(submenu_mapped, 80);
    };
    seen.check(open_file(), "a click opens File");
    std::this_thread::sleep_for(200ms);  // let the menu paint before the picture
    const std::string artefact = std::string(QUILL_ARTEFACT_DIR) + "/menu-bar-open.png";
    std::filesystem::create_directories(QUILL_ARTEFACT_DIR);
    seen.check(on_main(app, [&] { return screenshot(artefact); }), "the screenshot is saved");
    // A menu opened by the pointer has no item selected yet, so Down goes to the first one, Open,
    // and Return activates it.
    xdotool({"key", "Down"});
    std::this_thread::sleep_for(100ms);
    xdotool({"key", "Return"});
    auto opened = call.channel(1);
    seen.check(eventually([&] { return opened->messages().size() == 1; }), "choosing Open tells its handler");
    if (!opened->messages().empty()) seen.check(opened->messages()[0] == Json{{"id", "open"}}, "with the item id");

    // The accelerator.
    std::this_thread::sleep_for(200ms);
    // xdotool sends the keys to whichever window has the focus, so the focus is set before each
    // accelerator.
    xdotool({"windowfocus", "--sync", std::to_string(file_point.xid)});
    xdotool({"key", "ctrl+o"});
    seen.check(eventually([&] { return opened->messages().size() == 2; }), "Ctrl+O activates Open");

    // The check item, clicked.
    std::this_thread::sleep_for(200ms);
    seen.check(open_file(), "File opens again");
    // Read only now, while File is open, because Wrap has a place on the screen only when its menu
    // is mapped. Child 1 is Wrap.
    const auto wrap_point = on_main(app, [] {
        GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(nth_child(menu_bar_of(main_window()), 0)));
        return centre_of(nth_child(sub, 1));
    });
    xdotool({"mousemove", "--sync", std::to_string(wrap_point.x), std::to_string(wrap_point.y)});
    std::this_thread::sleep_for(150ms);
    xdotool({"click", "1"});
    seen.check(eventually([&] { return call.channel(2)->messages().size() == 1; }), "clicking Wrap tells its handler");
    auto checked = call("menu", "is_checked", {{"rid", wrap}, {"kind", "Check"}});
    seen.check(checked.ok && *checked.ok == true, "Wrap is checked after the click");

    // A popup at a position in the window, chosen with the keyboard.
    auto popup = call("menu", "popup", {{"rid", file}, {"kind", "Submenu"}, {"at", {{"x", 40}, {"y", 60}}}});
    seen.check(popup.ok.has_value(), "popup: " + popup.error);
    // Looks through all toplevels for a mapped popup window, because GTK shows a menu in a window
    // of its own. Freeing the list leaves the windows alone.
    auto popup_mapped = [&] {
        return on_main(app, [] {
            bool mapped = false;
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next)
                if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP &&
                    gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                    mapped = true;
            g_list_free(all);
            return mapped;
        });
    };
    seen.check(eventually(popup_mapped), "the popup shows");
    xdotool({"key", "Down"});
    xdotool({"key", "Return"});
    seen.check(eventually([&] { return opened->messages().size() == 3; }), "choosing Open in the popup");

    // Changes show at once; queries see the tree.
    seen.check(call("menu", "set_text", {{"rid", open}, {"text", "Open…"}}).ok.has_value(), "set_text");
    // The separator counts as a position, so 3 is Later.
    auto removed = call("menu", "remove_at", {{"rid", file}, {"position", 3}});
    seen.check(removed.ok && (*removed.ok)["id"] == "later", "remove_at gives the removed item");
    seen.check(eventually([&] { return file_labels() == std::vector<std::string>{"Open…", "Wrap", "-"}; }),
               "the bar follows set_text and remove_at");
    auto text = call("menu", "text", {{"rid", open}});
    seen.check(text.ok && *text.ok == "Open…", "text");
    auto items = call("menu", "items", {{"rid", file}});
    seen.check(items.ok && items.ok->size() == 3 && (*items.ok)[1]["id"] == "wrap" && (*items.ok)[1]["kind"] == "Check",
               "items lists the submenu");
    // Wrap is not a direct child of the bar but sits one level down, in File, so the search has to
    // descend.
    auto found = call("menu", "get", {{"rid", bar}, {"id", "wrap"}});
    seen.check(found.ok && (*found.ok)["rid"] == wrap, "get finds an item anywhere in the tree");
    // A failed call leaves ok empty, which does not equal a JSON null, so this passes only for a
    // call that succeeded and answered null.
    seen.check(call("menu", "get", {{"rid", bar}, {"id", "nothing"}}).ok == Json(nullptr), "get of an unknown id is null");

    seen.check(call("menu", "set_enabled", {{"rid", open}, {"enabled", false}}).ok.has_value(), "set_enabled");
    auto enabled = call("menu", "is_enabled", {{"rid", open}});
    seen.check(enabled.ok && *enabled.ok == false, "is_enabled");
    std::this_thread::sleep_for(200ms);
    xdotool({"windowfocus", "--sync", std::to_string(file_point.xid)});
    xdotool({"key", "ctrl+o"});
    // Nothing is expected to happen, so there is no change to poll for: the count is already 3. A
    // fixed wait gives a wrong activation time to arrive.
    std::this_thread::sleep_for(300ms);
    seen.check(opened->messages().size() == 3, "a disabled item's accelerator does nothing");
    seen.check(call("menu", "set_accelerator", {{"rid", wrap}, {"accelerator", "Ctrl+Shift+W"}}).ok.has_value(),
               "set_accelerator");
    std::this_thread::sleep_for(200ms);
    xdotool({"windowfocus", "--sync", std::to_string(file_point.xid)});
    xdotool({"key", "ctrl+shift+w"});
    seen.check(eventually([&] { return call.channel(2)->messages().size() == 2; }), "the new accelerator works");

    // Refusals.
    seen.check(call("menu", "append", {{"rid", file}, {"items", Json::array({bar})}}).error.find("inside another menu") !=
                   std::string::npos, "a menu cannot go inside another");
    // The error is matched by a fragment, so the wording around it may change, but "itself" has to
    // stay.
    seen.check(call("menu", "append", {{"rid", file}, {"items", Json::array({file})}}).error.find("itself") !=
                   std::string::npos, "a submenu cannot hold itself");
    seen.check(call("menu", "new", {{"kind", "Wheel"}}).error.find("unknown menu item kind") != std::string::npos,
               "unknown kinds are refused");
    seen.check(call("menu", "new", {{"kind", "MenuItem"}, {"options", {{"accelerator", "Hyper+Q+"}}}}).error.find(
                   "accelerator") != std::string::npos, "bad accelerators are refused");
    seen.check(call("menu", "set_checked", {{"rid", open}, {"checked", true}}).error.find("check item") !=
                   std::string::npos, "only check items are checked");

    // The macOS-only commands succeed and do nothing.
    seen.check(call("menu", "set_as_windows_menu_for_nsapp", {{"rid", file}}).ok == Json(nullptr), "nsapp windows menu");
    seen.check(call("menu", "set_as_help_menu_for_nsapp", {{"rid", file}}).ok == Json(nullptr), "nsapp help menu");

    // The default menu, and the window's bar taken away.
    const auto defaults = rid_of(call("menu", "create_default"));
    auto default_items = call("menu", "items", {{"rid", defaults}});
    std::vector<std::string> names;
    if (default_items.ok)
        for (const auto& i : *default_items.ok) names.push_back(call("menu", "text", {{"rid", i["rid"]}}).ok->get<std::string>());
    seen.check(names == std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}, "the default menu");
    // The reply names the menu that was replaced, here the test's own bar. From here on the window
    // shows the default menu.
    auto previous = call("menu", "set_as_window_menu", {{"rid", defaults}});
    seen.check(previous.ok && (*previous.ok)["rid"] == bar, "set_as_window_menu gives the menu before");
    seen.check(eventually([&] {
                   return bar_labels() == std::vector<std::string>{"File", "Edit", "View", "Window", "Help"};
               }),
               "the default menu shows");
    // Index 4 is Help, the last of the five. Its rid comes from the list read before the menu was
    // put on the window.
    seen.check(call("menu", "remove", {{"rid", defaults}, {"item", (*default_items.ok)[4]["rid"]}}).ok.has_value(),
               "remove");
    // The menu is not set on the window again: removing an item from the one in use has to change
    // the bar by itself.
    seen.check(eventually([&] { return bar_labels() == std::vector<std::string>{"File", "Edit", "View", "Window"}; }),
               "a removed submenu leaves the bar");
}

TEST(MenuPlugin, MenuBarPopupAcceleratorsAndChanges) { run_scenario(scenario); }

}  // namespace
}  // namespace shell::testing_display

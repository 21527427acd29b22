/*
 * Answers the page's menu commands and keeps each decorated window's menu bar in step with the
 * model. A command is dispatched by name to a handler that parses its arguments, turns resource
 * ids into shared nodes, and reads or changes those nodes under the model's mutex. Commands that
 * edit a menu or item then call changed() with that mutex released, which leads to refresh_bars()
 * building new widgets on the main thread. Nodes are registered in the app's resource table by
 * add() before the page learns their ids. Which menu serves as the application's or a window's bar
 * is separate state with its own mutex, bars_mutex_.
 */
#include "menu_plugin.hpp"

#include "icon_bytes.hpp"
#include "window_impl.hpp"

namespace shell::gtk {
namespace {
using plugins::error;
using plugins::Json;
using plugins::not_mine;
using plugins::PluginCall;
using plugins::PluginResult;
using plugins::reply;
using plugins::ResourceId;

// The names build() accepts for a predefined item; the match is exact and case-sensitive, so
// "copy" is refused.
constexpr std::string_view k_predefined[] = {"Separator", "Copy",        "Cut",      "Paste",    "SelectAll",
                                             "Undo",      "Redo",        "Quit",     "CloseWindow", "Minimize",
                                             "Maximize",  "Fullscreen",  "About"};

// The label used when the page gives no text. Names that already read well pass through unchanged:
// "Copy" stays "Copy", while "SelectAll" becomes "Select All".
std::string default_text(std::string_view predefined) {
    if (predefined == "SelectAll") return "Select All";
    if (predefined == "CloseWindow") return "Close Window";
    if (predefined == "Separator") return "";
    return std::string(predefined);
}

// What the page gets to name an existing node. It makes sense only after add(), because rid is 0
// until then.
Json handle(const MenuNode& n) { return Json{{"rid", n.rid}, {"id", n.id}, {"kind", std::string(kind_name(n.kind))}}; }

// In this file kind is written only before a node is registered, which is why some callers test it
// without taking the model's lock.
bool is_container(const MenuNode& n) { return n.kind == ItemKind::menu || n.kind == ItemKind::submenu; }

// Whether `needle` is `tree` or inside it.
bool contains(const NodePtr& tree, const MenuNode* needle) {
    // Compares addresses, not ids: two nodes may carry the same id and still be different items.
    if (tree.get() == needle) return true;
    for (const auto& c : tree->children)
        if (contains(c, needle)) return true;
    return false;
}

// Depth-first search below `tree`; the root's own id is not tested. With duplicate ids the first
// in menu order wins, and an item nested in an earlier submenu comes before a later sibling. Call
// it with the model's lock held.
NodePtr find_id(const NodePtr& tree, std::string_view id) {
    for (const auto& c : tree->children) {
        if (c->id == id) return c;
        if (auto found = find_id(c, id)) return found;
    }
    return nullptr;
}

}  // namespace

class MenuPlugin : public plugins::PluginCommands {
public:
    explicit MenuPlugin(App::Impl& app) : app_(app), model_(app) {
        // The key watch() returns is not kept: model_ is a member, so the watcher never needs
        // forget() while the plugin lives.
        model_.watch([this] { refresh_bars(); });
    }
    std::string_view name() const override { return "menu"; }
    MenuModel& model() { return model_; }

    PluginResult call(const PluginCall& c) override {
        const std::string_view cmd = c.command;
        // These concern the macOS application object. They succeed with null here, so a page that
        // calls them on every platform does not get an error.
        if (cmd == "set_as_windows_menu_for_nsapp" || cmd == "set_as_help_menu_for_nsapp") return reply(nullptr);
        if (cmd == "new") return make(c);
        if (cmd == "create_default") return create_default(c);
        if (cmd == "append" || cmd == "prepend" || cmd == "insert") return add_items(c);
        if (cmd == "remove") return remove(c);
        if (cmd == "remove_at") return remove_at(c);
        if (cmd == "items") return items(c);
        if (cmd == "get") return get(c);
        if (cmd == "popup") return popup(c);
        if (cmd == "set_as_app_menu") return set_bar(c, true);
        if (cmd == "set_as_window_menu") return set_bar(c, false);
        // property() tells these apart by name again, and its last branch is a plain else for
        // "set_icon". A command added to this list needs its own branch there, or it would be
        // handled as an icon change.
        if (cmd == "text" || cmd == "set_text" || cmd == "is_enabled" || cmd == "set_enabled" ||
            cmd == "set_accelerator" || cmd == "is_checked" || cmd == "set_checked" || cmd == "set_icon")
            return property(c);
        return not_mine();
    }

private:
    // The result shares ownership, so the node stays alive while a command works on it, whatever
    // happens to its resource id meanwhile.
    quill::Result<NodePtr> node(ResourceId rid) { return app_.resources().get<MenuNode>(rid); }
    quill::Result<NodePtr> node_arg(const PluginCall& c, std::string_view key = "rid") {
        auto rid = quill::take_arg<ResourceId>(c.payload, c.command, key);
        if (!rid) return quill::fail(rid.error());
        return node(*rid);
    }
    // An item reference: a resource id, [rid, kind] or {rid, ...}.
    quill::Result<NodePtr> reference(const Json& j) {
        // Only unsigned integers count as ids, so -1 or 3.5 falls through to the error. In the
        // array form the kind after the rid is ignored; the node's own kind decides.
        if (j.is_number_unsigned()) return node(j.get<ResourceId>());
        if (j.is_array() && !j.empty() && j[0].is_number_unsigned()) return node(j[0].get<ResourceId>());
        if (j.is_object() && j.contains("rid") && j["rid"].is_number_unsigned()) return node(j["rid"].get<ResourceId>());
        return quill::fail("a menu item is named by its rid, [rid, kind] or {rid}");
    }

    // Registers a finished node. The table hands out the rid first because the fallback id is made
    // from it: rid 7 without an id becomes "quill-menu-7". An id chosen by the page is kept as it
    // is.
    ResourceId add(NodePtr n) {
        const ResourceId rid = app_.resources().add(n);
        std::lock_guard lock(model_.mutex());
        n->rid = rid;
        if (n->id.empty()) n->id = "quill-menu-" + std::to_string(rid);
        return rid;
    }

    // Builds a node from the page's options (items made inline too).
    quill::Result<NodePtr> build(const PluginCall& c, ItemKind kind, const Json& o, ChannelPtr handler) {
        // The node is still private to this call, so its fields are filled in without the model's
        // lock; it becomes reachable by id only when the caller passes it to add().
        auto n = std::make_shared<MenuNode>();
        n->kind = kind;
        n->handler = std::move(handler);
        if (!o.is_null() && !o.is_object()) return quill::fail("the menu item's options must be an object");
        // A missing key and a value of the wrong type are treated alike, as not given: {"enabled":
        // "no"} leaves the item enabled, and a numeric text gives an empty one.
        auto text = [&](const char* key) -> std::optional<std::string> {
            if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
            return std::nullopt;
        };
        auto flag = [&](const char* key, bool fallback) {
            return o.is_object() && o.contains(key) && o[key].is_boolean() ? o[key].get<bool>() : fallback;
        };
        n->id = text("id").value_or("");
        n->text = text("text").value_or("");
        n->enabled = flag("enabled", true);
        // Read for every kind, although is_checked and set_checked later accept only check items.
        n->checked = flag("checked", false);
        n->accelerator = text("accelerator");
        // Refused here, at creation, so that the page hears of a bad shortcut at once;
        // set_accelerator makes the same test.
        if (n->accelerator && !parse_accelerator(*n->accelerator))
            return quill::fail("the accelerator " + *n->accelerator + " is not one this menu understands");
        if (kind == ItemKind::predefined) {
            std::string item;
            // The item comes either as a string, "Copy", or as an object whose first key is the
            // name: {"About": {...}} gives "About", and the value under that key is not used.
            // Anything else leaves the name empty, which the lookup below refuses.
            if (o.is_object() && o.contains("item")) {
                if (o["item"].is_string()) item = o["item"].get<std::string>();
                else if (o["item"].is_object() && !o["item"].empty()) item = o["item"].begin().key();
            }
            if (std::find(std::begin(k_predefined), std::end(k_predefined), item) == std::end(k_predefined))
                return quill::fail("unknown predefined menu item `" + item + "`");
            n->predefined = item;
            // A text from the page wins over the default label. A separator's default is empty, so
            // its text stays empty.
            if (n->text.empty()) n->text = default_text(item);
        }
        if (kind == ItemKind::icon && o.is_object() && o.contains("icon")) {
            auto icon = icon_bytes(c, *app_.context.acl, o["icon"]);
            if (!icon) return quill::fail(icon.error());
            n->icon = std::move(*icon);
        }
        // "items" is looked at only for menus and submenus; on other kinds it is ignored.
        if (is_container(*n) && o.is_object() && o.contains("items")) {
            if (!o["items"].is_array()) return quill::fail("the menu's items must be an array");
            for (const Json& item : o["items"]) {
                // An object with a kind but no rid describes a new item to be built on the spot.
                // One that has a rid is a reference, even if it also has a kind: {"rid": 4,
                // "kind": "Check"} names node 4.
                quill::Result<NodePtr> child = item.is_object() && item.contains("kind") && !item.contains("rid")
                                                   ? inline_item(c, item)
                                                   : reference(item);
                if (!child) return quill::fail(child.error());
                // A node of kind menu is always a root. Nesting is done with submenus.
                if ((*child)->kind == ItemKind::menu) return quill::fail("a menu cannot be put inside another menu");
                n->children.push_back(*child);
            }
        }
        return n;
    }
    // Builds and registers a child described inside its parent's options. It and build() call each
    // other, so inline submenus can hold inline items to any depth. Such items get no handler
    // channel of their own.
    quill::Result<NodePtr> inline_item(const PluginCall& c, const Json& item) {
        auto kind = item_kind(item["kind"].is_string() ? item["kind"].get<std::string>() : "");
        if (!kind) return quill::fail("unknown menu item kind " + item["kind"].dump());
        auto n = build(c, *kind, item, nullptr);
        if (!n) return n;
        add(*n);
        return n;
    }
    // Creates a node without calling changed(): nothing displays it until a later command puts it
    // into a menu, a bar or a popup.
    PluginResult make(const PluginCall& c) {
        auto kind_text = quill::take_arg<std::string>(c.payload, c.command, "kind");
        if (!kind_text) return error(kind_text.error());
        auto kind = item_kind(*kind_text);
        if (!kind) return error("unknown menu item kind `" + *kind_text + "`");
        // Options may be left out; build() then uses its defaults. A predefined item still fails
        // without them, as its name comes from there.
        auto options = quill::take_arg<Json>(c.payload, c.command, "options");
        if (!options) options = Json(nullptr);
        ChannelPtr handler;
        // Looks for the key first, so that a missing handler is fine while one that is present but
        // unusable is reported as an error.
        if (c.payload.json() && c.payload.json()->contains("handler")) {
            auto ch = c.channel_arg("handler");
            if (!ch) return error(ch.error());
            handler = *ch;
        }
        auto n = build(c, *kind, *options, handler);
        if (!n) return error(n.error());
        add(*n);
        return reply(Json{{"rid", (*n)->rid}, {"id", (*n)->id}});
    }

    PluginResult create_default(const PluginCall&) {
        // Each entry is registered as a node of its own, so the page can reach it later through
        // "items" or "get". The two "CloseWindow" entries, under File and Window, are therefore
        // separate: disabling one leaves the other enabled.
        auto predefined = [&](std::string_view item) {
            auto n = std::make_shared<MenuNode>();
            n->kind = ItemKind::predefined;
            n->predefined = std::string(item);
            n->text = default_text(item);
            add(n);
            return n;
        };
        auto submenu = [&](std::string text, std::vector<std::string_view> items) {
            auto n = std::make_shared<MenuNode>();
            n->kind = ItemKind::submenu;
            n->text = std::move(text);
            for (auto i : items) n->children.push_back(predefined(i));
            add(n);
            return n;
        };
        auto root = std::make_shared<MenuNode>();
        root->kind = ItemKind::menu;
        root->children = {
            submenu("File", {"CloseWindow", "Separator", "Quit"}),
            submenu("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}),
            submenu("View", {"Fullscreen"}),
            submenu("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}),
            submenu("Help", {"About"}),
        };
        add(root);
        // Only the root's ids are returned. Nothing is shown yet; the page still has to make this
        // menu a bar or pop it up.
        return reply(Json{{"rid", root->rid}, {"id", root->id}});
    }

    PluginResult add_items(const PluginCall& c) {
        auto menu = node_arg(c);
        if (!menu) return error(menu.error());
        auto list = quill::take_arg<Json>(c.payload, c.command, "items");
        if (!list) return error(list.error());
        // A lone item may be passed without a list. An array is always taken as the list, though,
        // so a single [rid, kind] pair must be wrapped: [[5, "Check"]], not [5, "Check"].
        const Json items = list->is_array() ? *list : Json::array({*list});
        // Every reference is resolved before the menu is touched, so one bad entry fails the whole
        // command and leaves the menu as it was.
        std::vector<NodePtr> nodes;
        for (const Json& j : items) {
            auto n = reference(j);
            if (!n) return error(n.error());
            nodes.push_back(*n);
        }
        std::optional<std::size_t> position;
        if (c.command == "insert") {
            auto p = quill::take_arg<std::uint64_t>(c.payload, c.command, "position");
            if (!p) return error(p.error());
            position = static_cast<std::size_t>(*p);
        }
        {
            // The checks and the insertion share one lock, so no other command can rearrange the
            // tree between them. The block ends before changed(), which must be called without the
            // lock.
            std::lock_guard lock(model_.mutex());
            if (!is_container(**menu)) return error("only a menu or a submenu holds items");
            for (const auto& n : nodes) {
                if (n->kind == ItemKind::menu) return error("a menu cannot be put inside another menu");
                // Keeps the tree free of cycles, on which contains() and find_id() would recurse
                // without end. If submenu A holds B, appending A to B is refused because A's tree
                // already contains B; appending A to itself fails the same way.
                if (contains(n, menu->get())) return error("a submenu cannot be put inside itself");
            }
            auto& children = (*menu)->children;
            // A position past the end is clamped: 10 in a menu of three items inserts at 3, the
            // end. The new items keep their given order, so prepending [a, b] to [c] yields [a, b,
            // c].
            std::size_t at = c.command == "prepend" ? 0 : position ? std::min(*position, children.size()) : children.size();
            children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), nodes.begin(), nodes.end());
        }
        model_.changed();
        return reply(nullptr);
    }

    PluginResult remove(const PluginCall& c) {
        auto menu = node_arg(c);
        if (!menu) return error(menu.error());
        auto item = quill::take_arg<Json>(c.payload, c.command, "item");
        if (!item) return error(item.error());
        auto n = reference(*item);
        if (!n) return error(n.error());
        {
            std::lock_guard lock(model_.mutex());
            auto& children = (*menu)->children;
            // Matches the very node, and only among direct children; an item inside a submenu must
            // be removed from that submenu. Nothing stops a node from being added twice, and then
            // only its first occurrence goes.
            auto it = std::find(children.begin(), children.end(), *n);
            if (it == children.end()) return error("the item is not in this menu");
            // Only the menu's reference is dropped. The node keeps its resource id and can be
            // added again.
            children.erase(it);
        }
        model_.changed();
        return reply(nullptr);
    }

    PluginResult remove_at(const PluginCall& c) {
        auto menu = node_arg(c);
        if (!menu) return error(menu.error());
        auto p = quill::take_arg<std::uint64_t>(c.payload, c.command, "position");
        if (!p) return error(p.error());
        Json out = nullptr;
        {
            std::lock_guard lock(model_.mutex());
            auto& children = (*menu)->children;
            // A position past the end is not an error: the reply is null and no widgets are
            // rebuilt. With three items, 2 is the last valid position.
            if (*p >= children.size()) return reply(nullptr);
            // Taken before the erase, after which this slot holds the next item or no longer
            // exists.
            out = handle(*children[*p]);
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(*p));
        }
        model_.changed();
        return reply(std::move(out));
    }

    // Lists direct children only, in menu order; a submenu appears as one entry, unlike "get",
    // which searches all levels.
    PluginResult items(const PluginCall& c) {
        auto menu = node_arg(c);
        if (!menu) return error(menu.error());
        std::lock_guard lock(model_.mutex());
        Json out = Json::array();
        for (const auto& n : (*menu)->children) out.push_back(handle(*n));
        return reply(std::move(out));
    }

    PluginResult get(const PluginCall& c) {
        auto menu = node_arg(c);
        if (!menu) return error(menu.error());
        auto id = quill::take_arg<std::string>(c.payload, c.command, "id");
        if (!id) return error(id.error());
        std::lock_guard lock(model_.mutex());
        auto found = find_id(*menu, *id);
        // An unknown id gives null rather than an error, so the page can use this to test whether
        // an item exists.
        return reply(found ? handle(*found) : Json(nullptr));
    }

    PluginResult property(const PluginCall& c) {
        auto n = node_arg(c);
        if (!n) return error(n.error());
        const std::string_view cmd = c.command;
        MenuNode& item = **n;
        // The reading commands return from this block and so never reach changed() at the end.
        if (cmd == "text" || cmd == "is_enabled" || cmd == "is_checked") {
            std::lock_guard lock(model_.mutex());
            if (cmd == "text") return reply(item.text);
            if (cmd == "is_enabled") return reply(item.enabled);
            if (item.kind != ItemKind::check) return error("only a check item is checked or not");
            return reply(item.checked);
        }
        // Each setter parses its argument first and locks only for the assignment. The lock's
        // scope is the branch, so it is released before changed() below.
        if (cmd == "set_text") {
            auto t = quill::take_arg<std::string>(c.payload, cmd, "text");
            if (!t) return error(t.error());
            std::lock_guard lock(model_.mutex());
            item.text = *t;
        } else if (cmd == "set_enabled" || cmd == "set_checked") {
            auto v = quill::take_arg<bool>(c.payload, cmd, cmd == "set_enabled" ? "enabled" : "checked");
            if (!v) return error(v.error());
            std::lock_guard lock(model_.mutex());
            if (cmd == "set_checked" && item.kind != ItemKind::check) return error("only a check item is checked or not");
            (cmd == "set_enabled" ? item.enabled : item.checked) = *v;
        } else if (cmd == "set_accelerator") {
            // A null accelerator is valid and removes the shortcut.
            auto a = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "accelerator");
            if (!a) return error(a.error());
            if (*a && !parse_accelerator(**a)) return error("the accelerator " + **a + " is not one this menu understands");
            std::lock_guard lock(model_.mutex());
            item.accelerator = *a;
        } else {  // set_icon
            auto icon = quill::take_arg<Json>(c.payload, cmd, "icon");
            // A missing icon is treated as an explicit null, and icon_bytes decides what that
            // means.
            if (!icon) icon = Json(nullptr);
            auto bytes = icon_bytes(c, *app_.context.acl, *icon);
            if (!bytes) return error(bytes.error());
            std::lock_guard lock(model_.mutex());
            // The kind is tested only after the bytes were obtained, but before the assignment, so
            // another kind of item is left unchanged.
            if (item.kind != ItemKind::icon) return error("only an icon item has an icon");
            item.icon = std::move(*bytes);
        }
        model_.changed();
        return reply(nullptr);
    }

    PluginResult popup(const PluginCall& c) {
        auto menu = node_arg(c);
        if (!menu) return error(menu.error());
        if (!is_container(**menu)) return error("only a menu or a submenu pops up");
        auto target = c.window_arg("window");
        if (!target) return error(target.error());
        // Without "at", or with a value that is not an object, the menu opens at the pointer. An
        // object must have numeric x and y, which are cut to whole pixels: 12.7 becomes 12.
        auto at = quill::take_arg<std::optional<Json>>(c.payload, c.command, "at");
        if (!at) return error(at.error());
        std::optional<std::pair<int, int>> point;
        if (*at && (*at)->is_object()) {
            const Json& p = **at;
            if (!p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number())
                return error("a popup position is {x, y}");
            point = std::pair{static_cast<int>(p["x"].get<double>()), static_cast<int>(p["y"].get<double>())};
        }
        // GTK may be used only on the main thread. The lambda captures locals by reference, which
        // works because call() hands back its result and so has finished with them before this
        // function returns. The window is looked up inside, where it will be used.
        return app_.main.call([&]() -> PluginResult {
            auto window = app_.find_window(*target);
            if (!window || !window->gtk_window()) return error("window not found: " + *target);
            GtkWidget* popup = gtk_menu_new();
            model_.fill(GTK_MENU_SHELL(popup), *menu, nullptr, *target);
            gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window->gtk_window()), nullptr);
            gtk_widget_show_all(popup);
            // Gone once it closes (after the chosen item's activation ran).
            g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                                 // GTK deactivates the menu before it activates the chosen item,
                                 // so destroying it right here would take the item away too early.
                                 // The idle callback runs once the main loop is free again, and
                                 // G_SOURCE_REMOVE makes it run only once.
                                 g_idle_add(+[](gpointer w) -> gboolean {
                                     gtk_widget_destroy(GTK_WIDGET(w));
                                     return G_SOURCE_REMOVE;
                                 }, m);
                             }),
                             nullptr);
            GtkWidget* anchor = window->view() ? GTK_WIDGET(window->view()) : GTK_WIDGET(window->gtk_window());
            GdkWindow* gdk = gtk_widget_get_window(anchor);
            // The anchor has no GdkWindow until it is realized; the given point is then dropped
            // and the pointer used instead.
            if (point && gdk) {
                GtkAllocation a{};
                gtk_widget_get_allocation(anchor, &a);
                GdkRectangle rect{a.x + point->first, a.y + point->second, 1, 1};
                gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                                       nullptr);
            } else {
                // This returns as soon as the menu is open, so the page's reply does not wait for
                // a choice.
                gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
            }
            return reply(nullptr);
        });
    }

    // Puts a menu in the application's slot or a window's and replies with the handle of the one
    // it replaces, or null the first time. Submenus are refused here, though popup accepts them.
    PluginResult set_bar(const PluginCall& c, bool app_wide) {
        auto menu = node_arg(c);
        if (!menu) return error(menu.error());
        if ((*menu)->kind != ItemKind::menu) return error("only a menu becomes a menu bar");
        Json previous = nullptr;
        {
            std::lock_guard lock(bars_mutex_);
            if (app_wide) {
                if (app_menu_) previous = handle(*app_menu_);
                app_menu_ = *menu;
            } else {
                auto target = c.window_arg("window");
                if (!target) return error(target.error());
                if (!app_.find_window(*target)) return error("window not found: " + *target);
                // operator[] creates the slot if there is none, so the window is checked first; an
                // unknown label must not leave an empty entry behind, since refresh_bars() would
                // prefer it to the application's menu.
                auto& slot = window_menus_[*target];
                if (slot) previous = handle(*slot);
                slot = *menu;
            }
        }
        // bars_mutex_ has to be released by now: refresh_bars() locks it again on the main thread,
        // and holding it while waiting for that would deadlock.
        app_.main.call([this] { refresh_bars(); });
        return reply(std::move(previous));
    }

    // Main thread: every decorated window shows its own menu, else the
    // application's.
    void refresh_bars() {
        // Works on copies, so the lock is not held during the GTK work below. The shared pointers
        // keep the menus alive even if another call replaces them meanwhile.
        std::map<std::string, NodePtr, std::less<>> menus;
        NodePtr app_menu;
        {
            std::lock_guard lock(bars_mutex_);
            menus = window_menus_;
            app_menu = app_menu_;
        }
        for (const std::string& label : app_.window_labels()) {
            auto window = app_.find_window(label);
            // A window can close between listing the labels and looking it up, hence the null
            // test.
            if (!window || !window->gtk_window() || !window->config().decorations) continue;
            auto it = menus.find(label);
            NodePtr menu = it != menus.end() ? it->second : app_menu;
            // With neither a menu of its own nor an application menu, the window is left
            // untouched.
            if (!menu) continue;
            GtkWidget* bar = gtk_menu_bar_new();
            // Each bar gets a group of its own, since fill() ties the items' activations to this
            // window's label. gtk_accel_group_new returns a reference the caller owns, which
            // adopt() takes over.
            auto accelerators = adopt(gtk_accel_group_new());
            model_.fill(GTK_MENU_SHELL(bar), menu, accelerators.get(), label);
            window->set_menu_bar(bar, accelerators.get());
        }
    }

    App::Impl& app_;
    MenuModel model_;
    std::mutex bars_mutex_;
    NodePtr app_menu_;                                      // guarded by bars_mutex_
    std::map<std::string, NodePtr, std::less<>> window_menus_;  // guarded by bars_mutex_
};

std::shared_ptr<MenuPlugin> menu_plugin(App::Impl& app) { return std::make_shared<MenuPlugin>(app); }
MenuModel& menu_model(MenuPlugin& plugin) { return plugin.model(); }
// The header only forward-declares MenuPlugin, so other files cannot convert the pointer to its
// base themselves; here the class is complete.
std::shared_ptr<plugins::PluginCommands> as_commands(std::shared_ptr<MenuPlugin> plugin) { return plugin; }

// For callers that need something with children. A failed lookup is passed on with its own
// message; a node of another kind, such as a check item, gets the message below.
quill::Result<NodePtr> menu_of(App::Impl& app, plugins::ResourceId rid) {
    auto n = app.resources().get<MenuNode>(rid);
    if (!n) return n;
    if ((*n)->kind != ItemKind::menu && (*n)->kind != ItemKind::submenu)
        return quill::fail("resource id " + std::to_string(rid) + " is no menu");
    return n;
}

}  // namespace shell::gtk

/*
 * Builds GTK menus from a tree of shared nodes and carries activations back to the application.
 * fill() makes widgets from the nodes, and each plain item's signal leads to activated(), which
 * runs a predefined action or sends the menu event. changed() queues the registered refresh
 * functions on the main loop, where their owners can rebuild. The nodes are guarded by mutex_ and
 * the list of watchers by watch_mutex_, and callbacks run with neither held.
 */
#include "menu_model.hpp"

#include <cctype>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "icon_picture.hpp"
#include "window_impl.hpp"

namespace shell::gtk {
namespace {

// Read in both directions, by item_kind() and kind_name(), so each kind needs exactly one row.
constexpr std::pair<ItemKind, std::string_view> k_kinds[] = {
    {ItemKind::menu, "Menu"},   {ItemKind::submenu, "Submenu"}, {ItemKind::normal, "MenuItem"},
    {ItemKind::check, "Check"}, {ItemKind::icon, "Icon"},       {ItemKind::predefined, "Predefined"},
};

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower() is undefined for negative values, which a plain char above 127 can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Maps a key's name to a GDK key value. A single character is lowered first, since Shift is kept
// as a modifier; longer names go through the table, then the function keys, so "f5" is looked up
// as "F5". Unknown names give GDK_KEY_VoidSymbol.
guint key_of(std::string_view name) {
    if (name.size() == 1) return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(name[0]))));
    static const std::map<std::string, std::string, std::less<>> names = {
        {"plus", "plus"},         {"space", "space"},       {"tab", "Tab"},         {"enter", "Return"},
        {"return", "Return"},     {"escape", "Escape"},     {"esc", "Escape"},      {"backspace", "BackSpace"},
        {"delete", "Delete"},     {"insert", "Insert"},     {"home", "Home"},       {"end", "End"},
        {"pageup", "Page_Up"},    {"pagedown", "Page_Down"}, {"up", "Up"},          {"down", "Down"},
        {"left", "Left"},         {"right", "Right"},       {"arrowup", "Up"},      {"arrowdown", "Down"},
        {"arrowleft", "Left"},    {"arrowright", "Right"},  {"comma", "comma"},     {"period", "period"},
        {"minus", "minus"},       {"equal", "equal"},
    };
    const std::string l = lower(name);
    if (auto it = names.find(l); it != names.end()) return gdk_keyval_from_name(it->second.c_str());
    if (l.size() >= 2 && l[0] == 'f' && std::isdigit(static_cast<unsigned char>(l[1]))) {
        const std::string f = "F" + l.substr(1);
        return gdk_keyval_from_name(f.c_str());
    }
    return GDK_KEY_VoidSymbol;
}

// What an item's signal handler needs. The node is weak, so a widget that outlasts its node does
// nothing when clicked; the model is a plain pointer and must outlive the widgets.
struct Activation {
    MenuModel* model;
    std::weak_ptr<MenuNode> node;
    std::string window;
};

GtkWidget* item_widget(const MenuNode& node) {
    if (node.kind == ItemKind::check) {
        GtkWidget* w = gtk_check_menu_item_new_with_label(node.text.c_str());
        // Set before fill() connects its handler. Setting it activates the item, and the handler
        // would flip the node and take mutex_, which fill() holds during this call.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), node.checked);
        return w;
    }
    if (node.kind == ItemKind::icon && !node.icon.empty()) {
        auto pixbuf = icon_picture(node.icon);
        GtkWidget* w = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // An icon that does not decode is left out and the item shows its text alone.
        if (pixbuf) {
            auto scaled = adopt(gdk_pixbuf_scale_simple(pixbuf->get(), 16, 16, GDK_INTERP_BILINEAR));
            gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(scaled.get()));
        }
        gtk_container_add(GTK_CONTAINER(box), gtk_label_new(node.text.c_str()));
        gtk_container_add(GTK_CONTAINER(w), box);
        return w;
    }
    return gtk_menu_item_new_with_label(node.text.c_str());
}

// Quit comes first because it needs no window. Editing commands need a view, About can do without
// a parent, and the remaining actions need the window. Unknown names do nothing.
void run_predefined(App::Impl& app, const std::string& name, const std::string& window_label) {
    if (name == "Quit") {
        app.exit(0);
        return;
    }
    auto window = app.find_window(window_label);
    GtkWindow* w = window ? window->gtk_window() : nullptr;
    WebKitWebView* view = window ? window->view() : nullptr;
    static const std::map<std::string, const char*, std::less<>> editing = {
        {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
        {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO},
    };
    if (auto it = editing.find(name); it != editing.end()) {
        if (view) webkit_web_view_execute_editing_command(view, it->second);
        return;
    }
    if (name == "About") {
        gtk_show_about_dialog(w, "program-name", app.context.config.product_name.c_str(), "version",
                              app.context.config.version.c_str(), nullptr);
        return;
    }
    if (!w) return;
    if (name == "CloseWindow") {
        window->close();
    } else if (name == "Minimize") {
        gtk_window_iconify(w);
    } else if (name == "Maximize") {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
    } else if (name == "Fullscreen") {
        // A window not yet realized has no GdkWindow and is treated as not fullscreen.
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
        if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(w);
        else gtk_window_fullscreen(w);
    }
}

}  // namespace

std::optional<ItemKind> item_kind(std::string_view name) {
    for (const auto& [kind, n] : k_kinds)
        if (n == name) return kind;
    return std::nullopt;
}

std::string_view kind_name(ItemKind kind) {
    for (const auto& [k, n] : k_kinds)
        if (k == kind) return n;
    return "MenuItem";
}

// Splits at plus signs; the last part is the key and those before it are modifiers.
// "CmdOrCtrl+Shift+N" gives Control and Shift with the key n. "Ctrl++" gives "Ctrl" and "+", while
// "Ctrl+" leaves "Ctrl" as the key and fails, as does an unknown modifier.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        auto plus = text.find('+', 1);  // a leading "+" is the key itself
        parts.push_back(text.substr(0, plus));
        if (plus == std::string_view::npos) break;
        text.remove_prefix(plus + 1);
    }
    if (parts.empty()) return std::nullopt;
    unsigned mods = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = lower(parts[i]);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" ||
            m == "command")
            mods |= GDK_CONTROL_MASK;
        else if (m == "shift")
            mods |= GDK_SHIFT_MASK;
        else if (m == "alt" || m == "option")
            mods |= GDK_MOD1_MASK;
        else if (m == "super" || m == "meta")
            mods |= GDK_SUPER_MASK;
        else
            return std::nullopt;
    }
    const guint key = key_of(parts.back());
    if (key == GDK_KEY_VoidSymbol || key == 0) return std::nullopt;
    return std::pair{key, static_cast<GdkModifierType>(mods)};
}

void MenuModel::changed() {
    std::vector<std::function<void()>> refresh;
    {
        std::lock_guard lock(watch_mutex_);
        // Copied so that the lock is released before anything is queued. A refresh may then call
        // watch() or forget() itself.
        for (auto& [key, f] : watchers_) refresh.push_back(f);
    }
    // Queued even on the main thread: a change may come while GTK is still
    // delivering an activation of the widgets being replaced.
    for (auto& f : refresh) MainThread::queue(f);
}

// The returned key is what forget() takes. Keys count upwards, so a forgotten one is not handed
// out again.
int MenuModel::watch(std::function<void()> refresh) {
    std::lock_guard lock(watch_mutex_);
    const int key = next_key_++;
    watchers_[key] = std::move(refresh);
    return key;
}

void MenuModel::forget(int key) {
    std::lock_guard lock(watch_mutex_);
    // Stops later changes only; a copy that changed() has already queued still runs.
    watchers_.erase(key);
}

void MenuModel::fill(GtkMenuShell* shell, const NodePtr& root, GtkAccelGroup* accelerators,
                     const std::string& window_label) {
    std::vector<NodePtr> items;
    {
        std::lock_guard lock(mutex_);
        // The list is copied so the lock need not span the building of widgets; the shared
        // pointers keep the nodes alive meanwhile.
        items = root->children;
    }
    for (const NodePtr& node : items) {
        std::unique_lock lock(mutex_);
        if (node->kind == ItemKind::predefined && node->predefined == "Separator") {
            gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* w = item_widget(*node);
        gtk_widget_set_sensitive(w, node->enabled);
        g_object_set_data_full(G_OBJECT(w), "quill-menu-id", g_strdup(node->id.c_str()), g_free);
        const auto accelerator = node->accelerator;
        const bool submenu = node->kind == ItemKind::submenu || node->kind == ItemKind::menu;
        // Released before the recursion below, which takes mutex_ again for the submenu's
        // children.
        lock.unlock();
        if (accelerators && accelerator)
            if (auto a = parse_accelerator(*accelerator))
                gtk_widget_add_accelerator(w, "activate", accelerators, a->first, a->second, GTK_ACCEL_VISIBLE);
        // A submenu's widget gets children and no handler, so only leaf items reach activated().
        if (submenu) {
            GtkWidget* sub = gtk_menu_new();
            if (accelerators) gtk_menu_set_accel_group(GTK_MENU(sub), accelerators);
            fill(GTK_MENU_SHELL(sub), node, accelerators, window_label);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        } else {
            g_signal_connect_data(
                w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                    auto* a = static_cast<Activation*>(p);
                    if (auto n = a->node.lock()) a->model->activated(n, a->window);
                }),
                new Activation{this, node, window_label},
                +[](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags{});
        }
        gtk_menu_shell_append(shell, w);
    }
}

// Copies what it needs under the lock and acts after releasing it, since a handler or event
// listener may come back to the model. Predefined items run their action and send no menu event.
void MenuModel::activated(const NodePtr& node, const std::string& window_label) {
    std::string id, predefined;
    ChannelPtr handler;
    bool is_predefined = false;
    {
        std::lock_guard lock(mutex_);
        // GTK toggles the widget on activation, so the node flips to follow it.
        if (node->kind == ItemKind::check) node->checked = !node->checked;
        id = node->id;
        handler = node->handler;
        is_predefined = node->kind == ItemKind::predefined;
        predefined = node->predefined;
    }
    try {
        if (is_predefined) {
            run_predefined(app_, predefined, window_label);
            return;
        }
        const Json event{{"id", id}};
        if (handler) handler->send(event);
        app_.events().emit_all("quill://menu-event", event);
    } catch (...) {
        // Called from a GLib signal, so exceptions are reported here and go no further.
        quill::report_current_exception();
    }
}

}  // namespace shell::gtk

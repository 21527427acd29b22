/*
 * Answers the page's window commands with JSON built from GTK and GDK queries. A call first
 * settles what needs no widget: names belonging to other platforms, the list of labels, unknown
 * commands and bad arguments. It then hops to the main thread, looks the target window up by label
 * and runs one chain of command tests against its widgets. GDK reports geometry in logical pixels,
 * so each helper or branch multiplies by a scale factor before replying. The plugin keeps no state
 * of its own beyond a reference to the application.
 */
#include "window_plugin.hpp"

#include "window_impl.hpp"

namespace shell::gtk {
namespace {
using plugins::error;
using plugins::Json;
using plugins::not_mine;
using plugins::PluginCall;
using plugins::PluginResult;
using plugins::reply;

Json position(double x, double y) { return Json{{"x", x}, {"y", y}}; }
Json size(double width, double height) { return Json{{"width", width}, {"height", height}}; }

// A null monitor becomes JSON null, so callers can pass a failed lookup straight in. Positions are
// scaled as well as sizes: a monitor at logical x 1920 with scale 2 reports x 3840.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    Json j = Json::object();
    // The model may be null, and a string must not be built from a null pointer, so that case is
    // sent as JSON null.
    j["name"] = model ? Json(model) : Json(nullptr);
    j["size"] = size(geometry.width * scale, geometry.height * scale);
    j["position"] = position(geometry.x * scale, geometry.y * scale);
    j["workArea"] = Json{{"position", position(work.x * scale, work.y * scale)},
                         {"size", size(work.width * scale, work.height * scale)}};
    j["scaleFactor"] = static_cast<double>(scale);
    return j;
}

GdkMonitor* primary_monitor(GdkDisplay* display) {
    if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) return m;
    // Some displays, Wayland ones among them, name no primary monitor; the first one stands in,
    // and null is left for a display without monitors.
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// The monitor whose physical rectangle holds the point, or null.
GdkMonitor* monitor_at(GdkDisplay* display, double x, double y) {
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        const int scale = gdk_monitor_get_scale_factor(m);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        // The right and bottom edges are exclusive, so a point on the border of two adjoining
        // monitors of scale 1 belongs to one only. With scale 2, a monitor at x 1920 and 1280 wide
        // covers 3840 up to, but not including, 6400.
        if (x >= g.x * scale && x < (g.x + g.width) * scale && y >= g.y * scale && y < (g.y + g.height) * scale)
            return m;
    }
    return nullptr;
}

bool prefers_dark(GtkWidget* widget) {
    // Must be a gboolean, not a bool: g_object_get writes a whole int through the pointer. It
    // stays FALSE when there are no settings.
    gboolean dark = FALSE;
    if (GtkSettings* settings = gtk_widget_get_settings(widget))
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

class WindowPlugin : public plugins::PluginCommands {
public:
    explicit WindowPlugin(App::Impl& app) : app_(app) {}
    std::string_view name() const override { return "window"; }

    PluginResult call(const PluginCall& c) override {
        const std::string_view cmd = c.command;
        if (cmd == "activity_name") return error(plugins::platform_only(cmd, "Android"));
        if (cmd == "scene_identifier") return error(plugins::platform_only(cmd, "iOS"));
        // Concerns no single window, so it is answered before the label argument is read.
        if (cmd == "get_all_windows") {
            Json labels = Json::array();
            for (const auto& label : app_.window_labels()) labels.push_back(label);
            return reply(std::move(labels));
        }
        // Comes before any argument is read, so a command of another handler gets not_mine instead
        // of an argument error. It also guards the end of on_main, which treats whatever is left
        // over as show.
        if (!known(cmd)) return not_mine();

        auto target = c.window_arg("label");
        if (!target) return error(target.error());
        double x = 0, y = 0;
        std::string title;
        // Arguments are parsed before the hop to the main thread, so a malformed payload fails
        // even when the window does not exist. A bad x is reported before a bad y.
        if (cmd == "monitor_from_point") {
            auto px = quill::take_arg<double>(c.payload, cmd, "x");
            if (!px) return error(px.error());
            auto py = quill::take_arg<double>(c.payload, cmd, "y");
            if (!py) return error(py.error());
            x = *px;
            y = *py;
        }
        if (cmd == "set_title") {
            auto value = quill::take_arg<std::string>(c.payload, cmd, "value");
            if (!value) return error(value.error());
            title = std::move(*value);
        }
        // The lambda captures locals by reference, which holds because call hands back the
        // lambda's result and so returns only after it has run.
        return app_.main.call([&]() -> PluginResult {
            auto window = app_.find_window(*target);
            // A window object can outlast its widgets; gtk_window() is then null and the page gets
            // the same error as for an unknown label.
            GtkWindow* w = window ? window->gtk_window() : nullptr;
            if (!w) return error("window not found: " + *target);
            return on_main(cmd, *window, w, x, y, title);
        });
    }

private:
    // Each name here needs its own branch in on_main, except show, which is the fall-through. A
    // name added only here would silently show the window.
    static bool known(std::string_view cmd) {
        static constexpr std::string_view commands[] = {
            "available_monitors", "current_monitor", "cursor_position", "inner_position", "inner_size",
            "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
            "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
            "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
            "scale_factor", "set_title", "show", "theme", "title"};
        for (auto c : commands)
            if (c == cmd) return true;
        return false;
    }

    // Main thread.
    static PluginResult on_main(std::string_view cmd, GtkWindowImpl& window, GtkWindow* w, double x, double y,
                                const std::string& title) {
        GtkWidget* widget = GTK_WIDGET(w);
        // Null until the widget is realized. The state flags then read as 0, so fullscreen,
        // minimized and maximized all answer false.
        GdkWindow* gdk = gtk_widget_get_window(widget);
        GdkDisplay* display = gtk_widget_get_display(widget);
        const int scale = gtk_widget_get_scale_factor(widget);
        const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        const WindowConfig& config = window.config();

        if (cmd == "scale_factor") return reply(static_cast<double>(scale));
        if (cmd == "title") {
            const char* t = gtk_window_get_title(w);
            return reply(t ? t : "");
        }
        if (cmd == "theme") {
            // A theme set on the window itself wins over the GTK preference.
            const bool dark = window.theme() ? *window.theme() == Theme::dark : prefers_dark(widget);
            return reply(dark ? "dark" : "light");
        }
        if (cmd == "inner_position" || cmd == "outer_position" || cmd == "inner_size" || cmd == "outer_size") {
            // The client area, or the window with the window manager's frame.
            GdkRectangle r{};
            // The fallback for a window not yet realized: its logical size, with the position left
            // at 0, 0. Either branch below overwrites all four fields.
            gtk_window_get_size(w, &r.width, &r.height);
            if (gdk && cmd.starts_with("outer")) {
                gdk_window_get_frame_extents(gdk, &r);
            } else if (gdk) {
                gdk_window_get_origin(gdk, &r.x, &r.y);
                r.width = gdk_window_get_width(gdk);
                r.height = gdk_window_get_height(gdk);
            }
            // The prefix chose the rectangle, the suffix chooses which half of it to send. An
            // inner size of 800 by 600 at scale 2 is sent as 1600 by 1200.
            if (cmd.ends_with("position")) return reply(position(r.x * scale, r.y * scale));
            return reply(size(r.width * scale, r.height * scale));
        }
        if (cmd == "is_fullscreen") return reply((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
        if (cmd == "is_minimized") return reply((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
        if (cmd == "is_maximized") return reply((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
        if (cmd == "is_focused") return reply(static_cast<bool>(gtk_window_is_active(w)));
        if (cmd == "is_decorated") return reply(static_cast<bool>(gtk_window_get_decorated(w)));
        if (cmd == "is_resizable") return reply(static_cast<bool>(gtk_window_get_resizable(w)));
        // Same condition as internal_toggle_maximize uses, so the answer tells whether that
        // command will act.
        if (cmd == "is_maximizable") return reply(config.maximizable && gtk_window_get_resizable(w));
        if (cmd == "is_minimizable") return reply(config.minimizable);
        if (cmd == "is_closable") return reply(static_cast<bool>(gtk_window_get_deletable(w)));
        if (cmd == "is_visible") return reply(static_cast<bool>(gtk_widget_get_visible(widget)));
        if (cmd == "is_enabled") return reply(static_cast<bool>(gtk_widget_get_sensitive(widget)));
        // True if either the configuration asks for it or the window manager reports the state.
        if (cmd == "is_always_on_top") return reply(config.always_on_top || (state & GDK_WINDOW_STATE_ABOVE) != 0);
        if (cmd == "current_monitor") {
            // An unrealized window is on no monitor yet, so the primary one is given.
            return reply(monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : primary_monitor(display)));
        }
        if (cmd == "primary_monitor") return reply(monitor_json(primary_monitor(display)));
        if (cmd == "monitor_from_point") return reply(monitor_json(monitor_at(display, x, y)));
        if (cmd == "available_monitors") {
            Json all = Json::array();
            for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
                all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
            return reply(std::move(all));
        }
        if (cmd == "cursor_position") {
            GdkSeat* seat = gdk_display_get_default_seat(display);
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return error("cursor_position: this display has no pointer");
            int px = 0, py = 0;
            gdk_device_get_position(pointer, nullptr, &px, &py);
            GdkMonitor* m = gdk_display_get_monitor_at_point(display, px, py);
            // Scales by the monitor under the pointer, not by the window's factor: a pointer at
            // logical 500, 300 on a monitor of scale 2 is sent as 1000, 600.
            const int s = m ? gdk_monitor_get_scale_factor(m) : 1;
            return reply(position(px * s, py * s));
        }
        if (cmd == "internal_toggle_maximize") {
            if (config.maximizable && gtk_window_get_resizable(w)) {
                // Decided from the state read at the top of this function. The window manager
                // carries the request out later, so the reply does not mean the change has
                // happened.
                if (state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w);
                else gtk_window_maximize(w);
            }
            return reply(nullptr);
        }
        if (cmd == "set_title") {
            gtk_window_set_title(w, title.c_str());
            return reply(nullptr);
        }
        // show
        gtk_widget_show(widget);
        return reply(nullptr);
    }

    // Held by reference, so the application must outlive the plugin.
    App::Impl& app_;
};

}  // namespace

std::shared_ptr<plugins::PluginCommands> window_plugin(App::Impl& app) { return std::make_shared<WindowPlugin>(app); }

}  // namespace shell::gtk

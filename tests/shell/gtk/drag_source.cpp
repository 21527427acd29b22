// A second X client for the drop tests: a small window at the top left of
// the screen that offers files as text/uri-list and drives the pointer
// itself through XTest, which is real server input, so the drag travels
// over the X drag-and-drop protocol like one made by a hand: press on its
// own window, move over the target point and wait there, then release there
// ("drop") or come back and release on its own window ("pass").
// Exits 0 once GTK has ended the drag.
//   drag_source <drop|pass> <x> <y> <uri>...
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int k_home = 50;        // the press point, inside the source window
constexpr int k_steps = 25;       // moves on the way there (and back)
constexpr int k_hover_ticks = 100; // ticks spent over the target (15 ms each)

struct Run {
    bool drop = true;
    int x = 0, y = 0;
    std::vector<std::string> uris;
    int tick = 0;
    bool ended = false;
    Display* display = nullptr;
};

void move_to(Run& run, int x, int y) {
    XTestFakeMotionEvent(run.display, -1, x, y, CurrentTime);
    XFlush(run.display);
}

void button(Run& run, bool down) {
    XTestFakeButtonEvent(run.display, 1, down ? True : False, CurrentTime);
    XFlush(run.display);
}

int along(int from, int to, int step) { return from + (to - from) * step / k_steps; }

// One step of the pointer's path every tick.
gboolean step(gpointer p) {
    auto& run = *static_cast<Run*>(p);
    const int t = run.tick++;
    const int there = 2 + k_steps, hover_end = there + k_hover_ticks;
    if (t == 0) move_to(run, k_home, k_home);
    else if (t == 1) button(run, true);
    else if (t <= there) move_to(run, along(k_home, run.x, t - 1), along(k_home, run.y, t - 1));
    else if (t < hover_end) move_to(run, run.x + (t % 2), run.y);  // small moves keep the target's motion coming
    else if (run.drop && t == hover_end) button(run, false);
    else if (!run.drop && t <= hover_end + k_steps) {
        const int back = t - hover_end;
        move_to(run, along(run.x, k_home, back), along(run.y, k_home, back));
    } else if (!run.drop && t == hover_end + k_steps + 1) button(run, false);
    else if (run.ended) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: drag_source <drop|pass> <x> <y> <uri>...\n", stderr);
        return 2;
    }
    gtk_init(&argc, &argv);
    Run run;
    run.drop = std::string(argv[1]) == "drop";
    run.x = std::atoi(argv[2]);
    run.y = std::atoi(argv[3]);
    for (int i = 4; i < argc; ++i) run.uris.emplace_back(argv[i]);
    run.display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(run.display, &event_base, &error_base, &major, &minor)) {
        std::fputs("drag_source: the display has no XTest\n", stderr);
        return 2;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 2 * k_home, 2 * k_home);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                         auto& r = *static_cast<Run*>(p);
                         std::vector<gchar*> list;
                         for (auto& u : r.uris) list.push_back(u.data());
                         list.push_back(nullptr);
                         gtk_selection_data_set_uris(data, list.data());
                     }),
                     &run);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
                         static_cast<Run*>(p)->ended = true;
                     }),
                     &run);
    gtk_widget_show_all(window);
    // Mapped and settled before the pointer moves.
    g_timeout_add(300, +[](gpointer p) -> gboolean {
        g_timeout_add(15, step, p);
        return G_SOURCE_REMOVE;
    }, &run);
    g_timeout_add_seconds(30, +[](gpointer) -> gboolean {
        std::fputs("drag_source: the drag never ended\n", stderr);
        std::exit(3);
    }, nullptr);
    gtk_main();
    return 0;
}

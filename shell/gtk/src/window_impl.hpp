// One window: a GtkWindow holding the WebKitWebView of its page. Calls from
// any thread run on the main thread; after the window is destroyed they do
// nothing.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_impl.hpp"
#include "arriving_bodies.hpp"
#include "shell/ipc_protocol.hpp"

namespace shell::gtk {

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
public:
    GtkWindowImpl(App::Impl& app, WindowConfig config, std::string label);
    ~GtkWindowImpl() override;

    // Main thread: makes the widgets and loads the page.
    void create(bool automation_controlled);

    const std::string& label() const override { return label_; }
    void show() override;
    void hide() override;
    void focus() override;
    void unminimize() override;
    void close() override;
    void set_title(std::string title) override;
    quill::Status set_theme(Theme theme) override;
    WindowState state() const override;
    void on_event(std::function<void(const WindowEvent& event)> listener) override;

    // Queues `part` (a channel or event script) for the page (any thread),
    // only while the view shows a page of the application's own origin.
    // Parts run in the order they were queued; all that are waiting go in
    // one evaluation, at most one in flight. False when the window is gone
    // or shows another page.
    // With a `report`, the part's own value says whether the page took it,
    // and `report` learns it once the evaluation is done: false when the
    // evaluation failed (the page is gone), when the view was navigating, or
    // when the part's value was false (no listener). It runs on the main
    // thread, or inline when the part is refused at once.
    // With `taken`, it runs once the part no longer waits here: its
    // evaluation is done (whatever its value), or the part was dropped or
    // refused; on the main thread, or inline when refused at once.
    bool deliver(std::string part, DeliveryReport report = {}, std::function<void()> taken = {});

    // Main thread.
    WebKitWebView* view() const { return view_; }
    // Main thread: puts `bar` (a GtkMenuBar, floating) above the web view in
    // place of the one before, with its accelerators; null removes it.
    void set_menu_bar(GtkWidget* bar, GtkAccelGroup* accelerators);
    GtkWidget* menu_bar() const { return menu_bar_; }
    // The large raw replies the page still fetches in pieces; emptied when
    // the view's document changes.
    ipc::ParkedReplies& parked_replies() { return parked_replies_; }
    // The large request bodies the page still sends in pieces; failed when
    // the view's document changes.
    ArrivingBodies& arriving_bodies() { return *arriving_bodies_; }
    GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    const WindowConfig& config() const { return config_; }
    std::optional<Theme> theme() const { return theme_; }
    // Destroys the widgets without asking (the application is going away).
    void destroy();
    bool alive() const { return alive_.load(); }

private:
    // Main thread: the application's listeners, then this window's.
    void emit(const WindowEvent& event);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer self);
    static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
    // Main thread: whether the navigation is refused (drops, local files,
    // addresses no frame of the application may load, main-frame documents
    // of other origins).
    bool refuses(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    // Main thread: the view committed `uri`, which is no application page;
    // loads the last one it showed instead.
    void return_to_app_page(const char* uri);
    // Main thread: hands the drop's files to the listeners, once.
    void grant_drop();
    // Main thread: evaluates every waiting part in one script, unless an
    // evaluation is still running (its completion sends what came meanwhile).
    void flush_outbox();
    static void on_evaluated(GObject* view, GAsyncResult* result, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

    App::Impl& app_;  // main thread only: the application outlives the widgets
    // constant after construction
    MainThread main_;
    WindowConfig config_;
    std::string label_;
    std::vector<std::string> frame_sources_;  // what the page policy lets sub-frames show
    // main thread only; null once destroyed
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* column_ = nullptr;    // the box of menu bar and view
    GtkWidget* menu_bar_ = nullptr;  // in column_, or null
    gobj_ptr<GtkAccelGroup> accelerators_;
    std::optional<Theme> theme_;
    bool minimized_ = false;
    // The application page the view showed last (main thread): where it
    // goes back to from any other document.
    std::string last_app_page_;
    // Test builds: the page's picture (none, being taken, saved), and a close
    // that waits for it.
    enum class Picture { none, pending, saved } picture_ = Picture::none;
    bool close_after_picture_ = false;
    void take_picture();
    // The drag over the view (main thread): WebKit reads its data while it
    // passes over, the files count only once it is dropped.
    struct Drag {
        std::vector<std::string> uris;  // the text/uri-list, once read
        bool read = false, dropped = false, granted = false;
    } drag_;
    // What the last drop carried, refused as a navigation for a while: a
    // drop the page leaves alone makes WebKit open what was dropped.
    std::vector<std::string> dropped_uris_;
    gint64 dropped_at_ = 0;
    std::atomic<bool> alive_{false};
    // Whether the view's current address is one of the application's pages
    // (kept on the main thread, read anywhere).
    std::atomic<bool> app_page_{false};
    // Parts for the page. A page evaluates each script in turn, so one
    // evaluation per message would leave a fast channel (a generation's
    // tokens) ever further behind; batching keeps it at the page's pace.
    std::mutex outbox_mutex_;
    std::vector<ipc::DeliveryPart> outbox_;  // guarded by outbox_mutex_
    std::vector<DeliveryReport> reports_;    // of the confirmed parts in outbox_; guarded by outbox_mutex_
    std::vector<std::function<void()>> takens_;  // of the parts in outbox_ that have one; guarded by outbox_mutex_
    bool flush_queued_ = false;              // guarded by outbox_mutex_
    bool evaluating_ = false;                // main thread only
    // Main thread: a main-frame load is under way (its document will replace
    // the current one), and how many have started, so that an evaluation
    // learns whether one started while it ran.
    bool navigating_ = false;
    std::uint64_t loads_started_ = 0;
    // Main thread: tells every waiting report of the outbox that its part
    // was not delivered, and every waiting `taken` that its part is gone.
    void fail_outbox();
    ipc::ParkedReplies parked_replies_;  // main thread only
    std::shared_ptr<ArrivingBodies> arriving_bodies_;  // main thread only
    std::mutex listeners_mutex_;
    std::vector<std::function<void(const WindowEvent&)>> listeners_;  // guarded by listeners_mutex_
};

}  // namespace shell::gtk

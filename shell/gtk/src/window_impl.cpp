/*
 * Runs one top-level GTK 3 window holding a WebKit web view: builds it, turns GTK and WebKit
 * signals into window events, keeps the view on the application's own pages and carries scripts to
 * the page. Setters post to the main thread and do nothing once window_ is null. Text for the page
 * gathers in an outbox under a mutex; flush_outbox sends it as one script, and on_evaluated
 * answers the reports and flushes what came meanwhile. Whichever way the window closes, on_destroy
 * ends it, clearing the widget pointers before any callback runs.
 */
#include "window_impl.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/navigation.hpp"

namespace shell::gtk {
namespace {
constexpr std::string_view k_log = "shell::window";
// How long what a drop carried stays refused as a navigation: WebKit asks
// for it within a few main-loop turns of the drop.
constexpr gint64 k_drop_navigation_us = 5 * G_USEC_PER_SEC;
// Set on a drag's context once this window has seen it.
constexpr const char* k_drag_mark = "quill-drag";

// A null URI, which a view has before its first load, counts as not an application page, so
// callers can pass WebKit's answer straight in.
bool app_page(const char* uri) { return uri && ipc::is_app_page(uri, k_page_origin); }

// g_uri_peek_scheme gives the scheme in lower case, so "FILE:" matches as well as "file:". Null or
// text without a scheme gives false.
bool file_uri(const char* uri) {
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    return scheme && std::string_view(scheme) == "file";
}

// Runs a signal body so that no exception crosses into GTK's C code.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
        quill::report_current_exception();
    }
}

// Returns null unless the pixels fill the size exactly: 16 by 16 needs 16 * 16 * 4 = 1024 bytes.
// The width is widened to size_t first, so the product is not cut to 32 bits. GdkPixbuf does not
// copy the data it is given, so it gets a heap copy that its destroy callback deletes with the
// last reference.
GdkPixbuf* pixbuf_of(const Image& image) {
    if (image.width == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) return nullptr;
    auto* copy = new std::vector<std::uint8_t>(image.rgba);
    return gdk_pixbuf_new_from_data(copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                    static_cast<int>(image.height), static_cast<int>(image.width * 4),
                                    [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                    copy);
}
}  // namespace

// Only stores settings; no widget exists until create() runs. The frame sources are worked out
// once from the configured content security policy and serve each navigation decision in
// refuses().
GtkWindowImpl::GtkWindowImpl(App::Impl& app, WindowConfig config, std::string label)
    : app_(app),
      main_(app.main),
      config_(std::move(config)),
      label_(std::move(label)),
      frame_sources_(frame_sources(app.context.config.security.csp)),
      arriving_bodies_(std::make_shared<ArrivingBodies>(app.main, body_patience())) {}

GtkWindowImpl::~GtkWindowImpl() = default;

// Must run on the main thread, as GTK requires. The order matters: handlers are connected before
// the first load, so that load already passes on_decide_policy and on_load_changed, and alive_ is
// set before it so that deliver() can accept work once the page's address is known.
void GtkWindowImpl::create(bool automation_controlled) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config_.title.c_str());
    gtk_window_set_resizable(w, config_.resizable);
    gtk_window_set_decorated(w, config_.decorations);
    gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
    gtk_window_set_deletable(w, config_.closable);
    gtk_window_set_keep_above(w, config_.always_on_top);
    gtk_window_set_keep_below(w, config_.always_on_bottom);
    gtk_window_set_accept_focus(w, config_.focusable);
    gtk_window_set_focus_on_map(w, config_.focus);
    const int width = static_cast<int>(config_.width), height = static_cast<int>(config_.height);
    // GTK 3 ignores the default size of a window that cannot be resized and shrinks it to its
    // content, so a fixed window gets its size as a minimum request instead.
    if (config_.resizable) gtk_window_set_default_size(w, width, height);
    else gtk_widget_set_size_request(window_, width, height);
    if (config_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (const auto icon = adopt(pixbuf_of(app_.context.default_window_icon))) gtk_window_set_icon(w, icon.get());
    if (config_.visible_on_all_workspaces) gtk_window_stick(w);

    // These three properties can only be set while the view is constructed, hence g_object_new
    // with all of them rather than setters afterwards.
    GObject* view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context.get(),
                                          "user-content-manager", app_.content.get(), "is-controlled-by-automation",
                                          automation_controlled ? TRUE : FALSE, nullptr));
    view_ = WEBKIT_WEB_VIEW(view);
    // The view owns this copy of the label and frees it with itself, so the label can be read from
    // the bare view without this object.
    g_object_set_data_full(view, "quill-label", g_strdup(label_.c_str()), g_free);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
#ifdef QUILLMARK_AUTOMATION
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    if (config_.background_color) {
        const Rgba c = *config_.background_color;
        // Bytes become GDK's 0 to 1 range: 255 gives 1.0 and 51 gives 0.2.
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view_, &rgba);
    }
    // A column: the menu bar's place (empty until a menu is set), then the view.
    column_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed from the end so that a menu bar, which set_menu_bar packs from the start, lands above
    // the view although it is added later.
    gtk_box_pack_end(GTK_BOX(column_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), column_);
    gtk_widget_show(column_);
    gtk_application_add_window(app_.gapp.get(), w);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // Without these handlers dropped_uris_ stays empty and no drag_drop event is sent; WebKit
    // still handles drops itself.
    if (config_.drag_drop_enabled) {
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
        g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    }

    alive_ = true;
    gtk_widget_show(GTK_WIDGET(view_));
    if (config_.maximized) gtk_window_maximize(w);
    if (config_.fullscreen) gtk_window_fullscreen(w);
    if (config_.visible) {
        if (config_.focus) gtk_window_present(w);
        else gtk_widget_show(window_);
    } else {
        // A hidden window is still realized, so it has its native window before anyone shows it.
        gtk_widget_realize(window_);
    }
    // Remembered before loading, so that return_to_app_page has somewhere to go even when this
    // first load fails. The configured path is joined to the origin as it is, with no separator
    // added.
    last_app_page_ = std::string(k_page_origin) + config_.url;
    webkit_web_view_load_uri(view_, last_app_page_.c_str());
}

// Like the setters below, this returns at once. The posted lambda holds a reference to the object
// and looks at window_ only when it runs, since the window may have been destroyed in between.
void GtkWindowImpl::show() {
    main_.post([self = shared_from_this()] {
        if (self->window_) gtk_widget_show(self->window_);
    });
}
void GtkWindowImpl::hide() {
    main_.post([self = shared_from_this()] {
        if (self->window_) gtk_widget_hide(self->window_);
    });
}
void GtkWindowImpl::focus() {
    main_.post([self = shared_from_this()] {
        if (self->window_) gtk_window_present(GTK_WINDOW(self->window_));
    });
}
void GtkWindowImpl::unminimize() {
    main_.post([self = shared_from_this()] {
        if (self->window_) gtk_window_deiconify(GTK_WINDOW(self->window_));
    });
}
// Goes through GTK's delete-event, so on_delete runs and a listener can still prevent the close.
// destroy() skips that question.
void GtkWindowImpl::close() {
    main_.post([self = shared_from_this()] {
        if (self->window_) gtk_window_close(GTK_WINDOW(self->window_));
    });
}
void GtkWindowImpl::set_title(std::string title) {
    main_.post([self = shared_from_this(), title = std::move(title)] {
        if (self->window_) gtk_window_set_title(GTK_WINDOW(self->window_), title.c_str());
    });
}

quill::Status GtkWindowImpl::set_theme(Theme theme) {
    return main_.call([&]() -> quill::Status {
        if (!window_) return quill::fail("the window " + label_ + " is closed");
        // GTK 3 keeps one preference for the whole application.
        GtkSettings* settings = gtk_widget_get_settings(window_);
        if (!settings) return quill::fail("no GTK settings for the window " + label_);
        g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::dark ? TRUE : FALSE, nullptr);
        // Kept only once the preference has been set; state() reports this value.
        theme_ = theme;
        return {};
    });
}

// Gathers everything in one main-thread call, so the fields belong to the same moment. A closed
// window gives a default WindowState, with exists left unset.
WindowState GtkWindowImpl::state() const {
    return main_.call([&] {
        WindowState s;
        if (!window_) return s;
        GtkWindow* w = GTK_WINDOW(window_);
        s.exists = true;
        s.visible = gtk_widget_get_visible(window_);
        s.focused = gtk_window_is_active(w);
        // GTK 3 has no getter for this, so the value is the one on_window_state last recorded.
        s.minimized = minimized_;
        s.decorated = gtk_window_get_decorated(w);
        s.resizable = gtk_window_get_resizable(w);
        s.skip_taskbar = gtk_window_get_skip_taskbar_hint(w);
        // A window on screen reports the size it was really given; one that is hidden or not yet
        // realized has no useful allocation, so GTK's own idea of its size is used.
        if (gtk_widget_get_realized(window_) && gtk_widget_get_visible(window_)) {
            s.width = gtk_widget_get_allocated_width(window_);
            s.height = gtk_widget_get_allocated_height(window_);
        } else {
            gtk_window_get_size(w, &s.width, &s.height);
        }
        if (const char* t = gtk_window_get_title(w)) s.title = t;
        s.theme = theme_;
        return s;
    });
}

void GtkWindowImpl::on_event(std::function<void(const WindowEvent&)> listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

// The application hears of the event before the listeners do. The list is copied under the lock
// and called without it, so a listener may call on_event without a deadlock; one added that way
// first hears the next event. Each call is guarded on its own, so one that throws does not keep
// the event from the rest.
void GtkWindowImpl::emit(const WindowEvent& event) {
    guarded([&] { app_.window_event(event); });
    std::vector<std::function<void(const WindowEvent&)>> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (auto& listener : listeners) guarded([&] { listener(event); });
}

void GtkWindowImpl::destroy() {
    if (window_) gtk_widget_destroy(window_);
}

// True means queued, not delivered; the outcome comes through report. Without a live window on an
// application page, report(false) and taken run at once on the caller's thread. taken is called
// whatever the outcome: it says the part is no longer held here, not that the page got it.
bool GtkWindowImpl::deliver(std::string part, DeliveryReport report, std::function<void()> taken) {
    if (!alive_ || !app_page_) {
        if (report) report(false);
        if (taken) taken();
        return false;
    }
    {
        std::lock_guard lock(outbox_mutex_);
        // A part is marked confirmed exactly when it has a report, so reports_ lines up with the
        // confirmed parts in order. Parts A with a report, B without and C with one give three
        // outbox entries and two reports, for A and C.
        outbox_.push_back(ipc::DeliveryPart{std::move(part), static_cast<bool>(report)});
        if (report) reports_.push_back(std::move(report));
        if (taken) takens_.push_back(std::move(taken));
        // A flush already on its way will take this part too. The flag is cleared under the same
        // lock that empties the outbox, so no part slips in between unseen.
        if (flush_queued_) return true;
        flush_queued_ = true;
    }
    // Queued even on the main thread, so what one turn sends goes together.
    MainThread::queue([self = shared_from_this()] { self->flush_outbox(); });
    return true;
}

namespace {
// What an evaluation in flight must report once it is done.
struct Evaluation {
    // Keeps the window object alive until WebKit answers, even if the window is destroyed first.
    std::shared_ptr<GtkWindowImpl> window;
    std::vector<DeliveryReport> reports;
    std::vector<std::function<void()>> takens;
    // The value of loads_started_ when the script was sent; on_evaluated compares it to notice a
    // load that began since.
    std::uint64_t loads_started = 0;
};

// delivered must have at least as many entries as reports, since it is indexed without a check.
// Each report is guarded, so one that throws does not silence those after it.
void report_all(std::vector<DeliveryReport>& reports, const std::vector<bool>& delivered) {
    for (std::size_t i = 0; i < reports.size(); ++i) guarded([&] { reports[i](delivered[i]); });
}

void tell_taken(std::vector<std::function<void()>>& takens) {
    for (auto& taken : takens) guarded(taken);
    takens.clear();
}
}  // namespace

// Answers all waiting parts as undelivered. The lists are swapped out under the lock and called
// after it is released, because a callback may call deliver() and take the same mutex. A flush
// still queued then finds the outbox empty and returns.
void GtkWindowImpl::fail_outbox() {
    std::vector<DeliveryReport> reports;
    std::vector<std::function<void()>> takens;
    {
        std::lock_guard lock(outbox_mutex_);
        reports.swap(reports_);
        takens.swap(takens_);
        outbox_.clear();
    }
    report_all(reports, std::vector<bool>(reports.size(), false));
    tell_taken(takens);
}

void GtkWindowImpl::flush_outbox() {
    // flush_queued_ stays set on this path, so deliver() meanwhile only adds to the outbox and
    // queues nothing more.
    if (evaluating_) return;  // on_evaluated flushes again
    std::vector<ipc::DeliveryPart> parts;
    std::vector<DeliveryReport> reports;
    std::vector<std::function<void()>> takens;
    {
        std::lock_guard lock(outbox_mutex_);
        parts.swap(outbox_);
        reports.swap(reports_);
        takens.swap(takens_);
        flush_queued_ = false;
    }
    if (parts.empty()) return;
    // Asked again here because the page may have changed, or the window closed, between deliver()
    // and this turn.
    if (!view_ || !app_page(webkit_web_view_get_uri(view_))) {
        report_all(reports, std::vector<bool>(reports.size(), false));
        tell_taken(takens);
        return;
    }
    // While a load is under way, confirmed parts are dropped and reported as failed, so their
    // senders do not wait on a dying document, while unconfirmed ones are still sent. With A
    // confirmed and B not, A gets report(false) and the script carries only B. The takens stay
    // together and are called after B's evaluation.
    if (navigating_ && !reports.empty()) {
        // The document that would take them is about to go.
        std::erase_if(parts, [](const ipc::DeliveryPart& part) { return part.confirmed; });
        report_all(reports, std::vector<bool>(reports.size(), false));
        reports.clear();
        if (parts.empty()) {
            tell_taken(takens);
            return;
        }
    }
    const std::string script = ipc::delivery_script(k_page_origin, parts);
    evaluating_ = true;
    // Released to WebKit as a bare pointer; on_evaluated takes it back into a unique_ptr, which
    // frees it on each path out.
    auto* evaluation = new Evaluation{shared_from_this(), std::move(reports), std::move(takens), loads_started_};
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_evaluated, evaluation);
}

// Finishes one flush: reads which parts the page says it took, answers the reports and takens,
// then sends what gathered during the evaluation. A failed evaluation or a result that is not a
// string leaves taken empty.
void GtkWindowImpl::on_evaluated(GObject* view, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(p));
    GtkWindowImpl& self = *evaluation->window;
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (error) quill::log::debug(k_log, "[shell] a delivery to window {} failed: {}", self.label_, error->message);
    std::optional<std::string> taken;
    if (value && jsc_value_is_string(value)) {
        g_autofree gchar* text = jsc_value_to_string(value);
        if (text) taken = text;
    }
    // A document that a load began to replace meanwhile may never act on
    // what it took.
    if (self.loads_started_ != evaluation->loads_started) taken.reset();
    report_all(evaluation->reports, ipc::delivery_results(taken, evaluation->reports.size()));
    tell_taken(evaluation->takens);
    // Cleared only after the callbacks, and before the flush, which would otherwise return at its
    // first line. Parts the callbacks add are picked up by that flush.
    self.evaluating_ = false;
    guarded([&] { self.flush_outbox(); });
}

// Replaces the menu bar, or just removes it when bar is null. Does nothing once the window is
// closed. The box takes over the new bar, while the accelerator group stays the caller's and a
// reference of our own is added.
void GtkWindowImpl::set_menu_bar(GtkWidget* bar, GtkAccelGroup* accelerators) {
    if (!window_) return;
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    menu_bar_ = nullptr;
    // The old group must be detached while we still hold it, or the shortcuts of the removed menu
    // would go on working.
    if (accelerators_) gtk_window_remove_accel_group(GTK_WINDOW(window_), accelerators_.get());
    accelerators_.reset();
    if (!bar) return;
    menu_bar_ = bar;
    gtk_box_pack_start(GTK_BOX(column_), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    if (accelerators) {
        accelerators_ = adopt(GTK_ACCEL_GROUP(g_object_ref(accelerators)));
        gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
    }
}

// Returning TRUE keeps the window open; FALSE lets GTK go on to destroy it, which leads to
// on_destroy.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    WindowEvent event{WindowEvent::Kind::close_requested, self->label_, {}};
    self->emit(event);
    // Listeners received this same event object by reference, so a veto by one of them can be read
    // here.
    if (event.close_prevented()) return TRUE;
    if (self->picture_ != Picture::saved && self->view_ && snapshot_wanted(self->app_)) {
        // Test builds: a window that closes before its picture was saved
        // waits for it.
        self->close_after_picture_ = true;
        // If a picture is already pending this call does nothing, and the flag set above is
        // enough: the pending callback destroys the window once the picture is saved.
        self->take_picture();
        return TRUE;
    }
    return FALSE;
}

// The state is cleared first, so whatever the callbacks below call back into sees a closed window:
// state() reports none, and deliver() refuses instead of refilling the outbox that fail_outbox
// empties.
void GtkWindowImpl::on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    // window_destroyed may let go of the application's reference; this one keeps the object valid
    // until the handler returns.
    auto keep = self->shared_from_this();
    self->alive_ = false;
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->column_ = nullptr;
    self->menu_bar_ = nullptr;
    self->accelerators_.reset();
    self->parked_replies_.clear();
    self->arriving_bodies_->clear("the window that sent the call's body is gone");
    self->fail_outbox();
    self->app_.page_gone(self->label_);
    self->emit(WindowEvent{WindowEvent::Kind::destroyed, self->label_, {}});
    self->app_.window_destroyed(self);
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    self->emit(WindowEvent{WindowEvent::Kind::focused, self->label_, {}});
    return FALSE;
}
gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    self->emit(WindowEvent{WindowEvent::Kind::unfocused, self->label_, {}});
    return FALSE;
}
gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    self->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// The page asked to close itself. The window is destroyed directly, without a delete-event, so no
// close_requested is sent and no listener can prevent it.
void GtkWindowImpl::on_view_close(WebKitWebView*, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    if (self->window_) gtk_widget_destroy(self->window_);
}

// TRUE tells WebKit the decision has been made here, by ignoring the request; FALSE leaves it to
// WebKit's default handling.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    if (!self->refuses(decision, type)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

bool GtkWindowImpl::refuses(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Pages open other windows through the shell, never by themselves.
            return true;
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Decided before any request leaves. Asked for every frame alike,
            // so what a sub-frame may show passes here and is refused as a
            // main-frame document later (on its response, at its commit).
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!uri) return true;
            if (file_uri(uri)) {
                quill::log::warn(k_log, "[shell] window {} refused to open a local file", label_);
                return true;
            }
            // A dropped link may also be opened by WebKit as a navigation, which is refused once
            // per dropped URI: a drop at 10 s blocks its URI at 12 s, but at 16 s the normal rules
            // apply again. The entry is erased on use, so a later deliberate visit to the same
            // address is not held back. File URIs were already refused above.
            if (g_get_monotonic_time() - dropped_at_ < k_drop_navigation_us) {
                auto it = std::find(dropped_uris_.begin(), dropped_uris_.end(), uri);
                if (it != dropped_uris_.end()) {
                    dropped_uris_.erase(it);
                    return true;
                }
            }
            if (navigation_target(uri, k_page_origin, frame_sources_) != NavigationTarget::refused) return false;
            quill::log::warn(k_log, "[shell] window {} refused to leave the application for {}", label_, uri);
            return true;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // The window's own document stays one of the application's pages
            // (the page opens outside addresses through the opener plugin).
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Sub-frames and resources pass here; only the document of the main frame is held to
            // the application's pages.
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            if (app_page(uri)) return false;
            quill::log::warn(k_log, "[shell] window {} refused to leave the application for {}", label_,
                             uri ? uri : "");
            return true;
        }
        default:
            return false;
    }
}

// Keeps a copy of the answer for deliver(), which may run off the main thread, where WebKit must
// not be asked.
void GtkWindowImpl::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer p) {
    static_cast<GtkWindowImpl*>(p)->app_page_ = app_page(webkit_web_view_get_uri(view));
}

// Data can arrive while the pointer is still hovering as well as after the drop, so on_drag_data
// and on_drag_drop may come in either order. Each records its half in drag_, and the one that
// comes second calls grant_drop.
void GtkWindowImpl::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                 guint, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    // The mark lives on GTK's drag context, so its absence means a new drag, and what the last one
    // left in drag_ is discarded. on_drag_drop does the same in case it comes first.
    if (!g_object_get_data(G_OBJECT(context), k_drag_mark)) {
        g_object_set_data(G_OBJECT(context), k_drag_mark, self);
        self->drag_ = {};
    }
    g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    // Data may be delivered more than once for one drag; only the first URI list is kept, so the
    // list is not doubled.
    if (!self->drag_.read) {
        self->drag_.read = true;
        for (gchar** u = uris; *u; ++u) self->drag_.uris.emplace_back(*u);
    }
    // Dropped before its data had arrived.
    if (self->drag_.dropped) self->grant_drop();
}

gboolean GtkWindowImpl::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    if (!g_object_get_data(G_OBJECT(context), k_drag_mark)) {
        g_object_set_data(G_OBJECT(context), k_drag_mark, self);
        self->drag_ = {};
    }
    self->drag_.dropped = true;
    if (self->drag_.read) self->grant_drop();
    return FALSE;  // WebKit hands the drop to the page
}

// Acts once per drag, however often data arrives after the drop. All URIs are remembered for
// refuses(), but only those that name local files become paths in the event: "a%20b.txt" is
// decoded to "a b.txt", and an https link adds nothing. A drop without files sends no event.
void GtkWindowImpl::grant_drop() {
    if (drag_.granted) return;
    drag_.granted = true;
    dropped_uris_ = drag_.uris;
    dropped_at_ = g_get_monotonic_time();
    WindowEvent event{WindowEvent::Kind::drag_drop, label_, {}};
    for (const std::string& uri : drag_.uris) {
        g_autofree gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (file) event.paths.emplace_back(file);
    }
    if (!event.paths.empty()) emit(event);
}

// Follows a load through its stages. Between start and commit navigating_ is set, which makes
// flush_outbox fail confirmed parts; the commit is the point where the old document is gone and
// its leftovers are dropped.
void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    if (event == WEBKIT_LOAD_STARTED) {
        self->navigating_ = true;
        ++self->loads_started_;
    }
    // Finish counts too, because a load that fails before its commit would otherwise leave
    // navigating_ set.
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) self->navigating_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->parked_replies_.clear();
        self->arriving_bodies_->clear("the page that sent the call's body is gone");
        // A new document: what the previous one ran through plugins ends.
        self->app_.page_gone(self->label_);
        const char* uri = webkit_web_view_get_uri(view);
        if (app_page(uri)) self->last_app_page_ = uri;
        else self->return_to_app_page(uri);
    }
    // Also once a load ends, failed or cancelled (by another navigation of
    // the document the window was leaving, say): the view may still show a
    // document that is not ours.
    if (event == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(view);
        if (!app_page(uri)) self->return_to_app_page(uri);
    }
    if (event == WEBKIT_LOAD_FINISHED && snapshot_wanted(self->app_)) self->take_picture();
}

void GtkWindowImpl::return_to_app_page(const char* uri) {
    // An empty or error document, or one that only a sub-frame should have
    // shown: the window never stays on it.
    quill::log::warn(k_log, "[shell] window {} showed {} and goes back to the application", label_, uri ? uri : "");
    // Queued so that the new load does not start inside WebKit's own signal. The view is checked
    // again by then, as it may be closed or already back on an application page, and both the
    // commit and the finish of one load can queue this.
    MainThread::queue([self = shared_from_this()] {
        if (!self->view_ || app_page(webkit_web_view_get_uri(self->view_))) return;
        webkit_web_view_load_uri(self->view_, self->last_app_page_.c_str());
    });
}

// Goes from none to pending to saved and never back, so a window is pictured once even if several
// loads finish. The callback holds the object until the picture is saved and then completes a
// close that on_delete put off.
void GtkWindowImpl::take_picture() {
    if (picture_ != Picture::none || !view_) return;
    picture_ = Picture::pending;
    snapshot(app_, view_, label_, [keep = shared_from_this()] {
        keep->picture_ = Picture::saved;
        if (keep->close_after_picture_ && keep->window_) gtk_widget_destroy(keep->window_);
    });
}

gboolean GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                  gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    quill::log::error(k_log, "[shell] the web process of window {} ended (reason {})", self->label_,
                      static_cast<int>(reason));
    // An evaluation the ended process never answered must not hold back
    // the next page's deliveries.
    self->evaluating_ = false;
    self->app_.page_gone(self->label_);
    return FALSE;
}

}  // namespace shell::gtk

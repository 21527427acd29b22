/*
 * Talks to the desktop's notification service over a session bus connection opened by the first
 * call that needs it. Opening it also subscribes to the service's signals and starts a thread with
 * its own GLib main loop, where the handlers run. The public calls block their own thread until
 * the bus answers or the timeout passes. Teardown runs in a fixed order: the thread is stopped and
 * joined before the connection and the context are released.
 */
#include "shell/plugins/notification_bus.hpp"

#include <gio/gio.h>

#include <mutex>
#include <thread>

#include "shell/plugins/session_bus.hpp"

namespace shell::plugins {
namespace {

constexpr const char* k_name = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";
// Applies to each bus call, so present(), which makes up to two, can wait about 10 seconds.
constexpr int k_timeout_ms = 5000;

// Takes ownership of the error: the text is copied before the error is freed. A null error gives
// "unknown error".
std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

// The subscription and the thread both hold this object's address, so it must not move;
// NotificationBus keeps it behind a unique_ptr.
struct NotificationBus::Impl {
    NotificationSignals signals;
    std::mutex mutex;
    // Tells "not tried yet" from "tried and failed", as bus is null in both cases. A failed
    // attempt is not repeated during the object's life.
    bool tried = false;                 // guarded by mutex
    GDBusConnection* bus = nullptr;     // guarded by mutex until made, then fixed
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    guint subscription = 0;
    std::thread thread;

    // Connects once; false when there is no session bus.
    GDBusConnection* connection() {
        std::lock_guard lock(mutex);
        if (tried) return bus;
        tried = true;
        bus = open_own_session_bus();
        if (!bus) return nullptr;
        // The signals are delivered in the context current at subscription:
        // ours, which the bus thread runs.
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        g_main_context_push_thread_default(context);
        // No member name is given, so one subscription covers both signals and on_signal() tells
        // them apart.
        subscription = g_dbus_connection_signal_subscribe(bus, nullptr, k_name, nullptr, k_path, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
        // Must come before the thread starts: pushing a context acquires it, and a context has one
        // owner thread at a time.
        g_main_context_pop_thread_default(context);
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        return bus;
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                          GVariant* params, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        const std::string_view name = member;
        // The type is tested before unpacking because g_variant_get() requires a format that
        // matches the value; signals of another shape are ignored.
        if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            // "&s" borrows the string from params without a copy, so there is nothing to free, and
            // the pointer must not be kept past this callback.
            g_variant_get(params, "(u&s)", &id, &action);
            if (self->signals.action_invoked) self->signals.action_invoked(id, action);
        } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(params, "(uu)", &id, &reason);
            if (self->signals.closed) self->signals.closed(id, reason);
        }
    }

    // Must run on a thread other than the bus thread, since it joins that one. After the join no
    // handler can be running, so the members it uses can go.
    ~Impl() {
        if (loop) {
            // Through the loop's own context: a quit before the loop began
            // running would be lost.
            g_main_context_invoke(
                context, +[](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
            if (thread.joinable()) thread.join();
        }
        if (bus) {
            if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        // Released only after the join, because the thread uses the loop until g_main_loop_run()
        // returns.
        if (loop) g_main_loop_unref(loop);
        if (context) {
            // Whatever the unsubscription left queued.
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_unref(context);
        }
    }
};

// Makes no connection yet: the handlers are in place before connection() can start the thread that
// reads them.
NotificationBus::NotificationBus(NotificationSignals signals) : impl_(std::make_unique<Impl>()) {
    impl_->signals = std::move(signals);
}
NotificationBus::~NotificationBus() = default;

bool NotificationBus::present() {
    GDBusConnection* bus = impl_->connection();
    if (!bus) return false;
    // Asks the bus itself, not the service, so the question does not start the service. A failed
    // call counts as not present.
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", k_name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, k_timeout_ms, nullptr,
                                                  nullptr);
    if (!owned) return false;
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) return true;
    // Nobody owns the name now, but the bus may be able to start the service on demand, which is
    // enough for notify() to work.
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, k_timeout_ms, nullptr,
                                                  nullptr);
    if (!names) return false;
    bool activatable = false;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name))
        if (std::string_view(name) == k_name) activatable = true;
    // The names read in the loop point into the reply, so iterator and reply are released only
    // after it.
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return activatable;
}

quill::Result<std::uint32_t> NotificationBus::notify(const DesktopNotification& n) {
    GDBusConnection* bus = impl_->connection();
    if (!bus) return quill::fail("the desktop's notification service is not available: no session bus");
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The service takes one flat list, key and label in turn: {"default", "Open"} and {"later",
    // "Later"} become "default", "Open", "later", "Later".
    for (const auto& [key, label] : n.actions) {
        g_variant_builder_add(&actions, "s", key.c_str());
        g_variant_builder_add(&actions, "s", label.c_str());
    }
    GVariantBuilder hints;
    // Stays empty, but the call's signature requires the dictionary.
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    // g_variant_new() consumes both builders and the call takes over the floating tuple, so only
    // the reply is released here. The final -1 leaves the display time to the service.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, k_name, k_path, k_name, "Notify",
        g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), n.replaces, n.icon.c_str(), n.summary.c_str(),
                      n.body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, k_timeout_ms, nullptr, &error);
    if (!reply) return quill::fail("the desktop's notification service refused the notification: " + take_message(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
}

// Takes the service's id, as returned by notify(). The reply's content is not used; its arrival
// alone means success.
quill::Status NotificationBus::close(std::uint32_t id) {
    GDBusConnection* bus = impl_->connection();
    if (!bus) return quill::fail("the desktop's notification service is not available: no session bus");
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, k_name, k_path, k_name, "CloseNotification",
                                                  g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  k_timeout_ms, nullptr, &error);
    if (!reply) return quill::fail("could not close the notification: " + take_message(error));
    g_variant_unref(reply);
    return {};
}

}  // namespace shell::plugins

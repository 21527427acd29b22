/*
 * Exports a watcher object on the session bus and keeps each item registration that arrives there,
 * so a test can find the tray item and query it. The constructor publishes the object and asks for
 * the bus name; both the name's arrival and incoming calls are delivered through the main context,
 * so the caller has to iterate it. Registrations go into a list guarded by a mutex. The free
 * functions work the other way round: they block on calls to the registered item, all through one
 * helper, and unpack the replies.
 */
#include "status_notifier_host.hpp"

#include <string_view>

namespace quill::testing {
namespace {

// GDBus checks calls against this description before they reach the handlers: a method, argument
// type or property not declared here is refused. A new branch in method() or property() therefore
// needs its entry here too.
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

}  // namespace

StatusNotifierHost::StatusNotifierHost() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(k_watcher_xml, nullptr);
    // The setter slot is null because every declared property is read-only.
    static const GDBusInterfaceVTable vtable = {&StatusNotifierHost::method, &StatusNotifierHost::property, nullptr,
                                                {}};
    // The object is registered before the name is requested, so a client that reacts to the name
    // finds the object already there. The callbacks get the raw `this`, so the host must stay at
    // its address.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed tree
    // can go now.
    g_dbus_node_info_unref(info);
    // With no flags, the request waits in the bus's queue if another process holds the name. No
    // name-lost callback is given, so owned_ never returns to false.
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<StatusNotifierHost*>(p)->owned_ = true; },
        nullptr, this, nullptr);
}

StatusNotifierHost::~StatusNotifierHost() {
    // The connection is GLib's shared one and may outlive this object. Without these two calls it
    // could still call back into a destroyed host; dropping the reference alone does not remove
    // them.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
}

std::vector<TrayItem> StatusNotifierHost::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::optional<TrayItem> StatusNotifierHost::item() const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.back();
}

// Answers each declared method with an empty reply. Only an item registration changes any state; a
// host registration is just acknowledged.
void StatusNotifierHost::method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                                GVariant* params, GDBusMethodInvocation* call, gpointer p) {
    auto* self = static_cast<StatusNotifierHost*>(p);
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
        const gchar* arg = nullptr;
        // The `&s` format borrows the text from params, so it is copied into the list before the
        // call ends.
        g_variant_get(params, "(&s)", &arg);
        // The argument is the item's object path (on the caller's
        // connection) or a bus name (with the standard path).
        std::lock_guard lock(self->mutex_);
        // From sender ":1.42", the argument "/org/x/Item" is kept as {":1.42", "/org/x/Item"},
        // while "org.x.Tray" becomes {"org.x.Tray", "/StatusNotifierItem"}.
        if (arg[0] == '/') self->items_.push_back({sender, arg});
        else self->items_.push_back({arg, "/StatusNotifierItem"});
    }
    g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* StatusNotifierHost::property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                       GError**, gpointer p) {
    auto* self = static_cast<StatusNotifierHost*>(p);
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // items() takes the lock and returns a copy, so the mutex must not be held here. Service and
    // path are joined without a separator, as in ":1.42/StatusNotifierItem".
    for (const auto& item : self->items()) g_variant_builder_add(&b, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&b);
}

GVariant* call_item(GDBusConnection* bus, const TrayItem& at, const char* path, const char* interface,
                    const char* method, GVariant* args, const char* reply_type, std::string* error) {
    GError* failure = nullptr;
    // Blocks for at most 10000 ms. A floating `args` is consumed, and a reply that does not match
    // reply_type counts as a failure; a null reply_type accepts whatever comes. The caller owns
    // the reply.
    GVariant* reply = g_dbus_connection_call_sync(bus, at.service.c_str(), path, interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    if (!reply) {
        if (error) *error = std::string(method) + ": " + failure->message;
        g_clear_error(&failure);
    }
    return reply;
}

std::string item_property(GDBusConnection* bus, const TrayItem& item, const char* name, std::string* error) {
    GVariant* r = call_item(bus, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)", error);
    if (!r) return {};
    GVariant* boxed = g_variant_get_child_value(r, 0);
    GVariant* value = g_variant_get_variant(boxed);
    // A value of another type, such as a boolean, gives an empty string without setting `error`.
    // The text is copied before the variants that hold it are released.
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(value, nullptr)
                          : "";
    g_variant_unref(value);
    g_variant_unref(boxed);
    g_variant_unref(r);
    return out;
}

std::vector<TrayMenuEntry> menu_entries(GDBusConnection* bus, const TrayItem& item, const std::string& menu_path,
                                        std::string* error) {
    std::vector<TrayMenuEntry> out;
    // Asks from the root (id 0) for all levels (-1), with an empty name list meaning all
    // properties.
    GVariant* reply = call_item(bus, item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))",
                                error);
    if (!reply) return out;
    // Child 0 of the reply is the layout's revision. The layout itself is (id, properties,
    // children), hence index 2 below.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        // Children without a label, such as separators, are skipped, and submenus are not
        // descended into. The label points into props, so it is copied before props is released.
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

}  // namespace quill::testing

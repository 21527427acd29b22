/*
 * Finds the session bus's address and opens a private connection to it, giving null if either step
 * fails.
 */
#include "shell/plugins/session_bus.hpp"

#include <gio/gio.h>

namespace shell::plugins {

GDBusConnection* open_own_session_bus() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return nullptr;
    }
    // Opening by address avoids the shared connection of g_bus_get_sync. The second flag makes GIO
    // register with the bus daemon before returning.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

}  // namespace shell::plugins

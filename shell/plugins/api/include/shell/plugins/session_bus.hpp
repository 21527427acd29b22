// A connection of a plugin's own to the session bus, so that its calls and
// signals never wait behind the shell's. GIO's types stay out of this header.
#pragma once

using GDBusConnection = struct _GDBusConnection;

namespace shell::plugins {

// A new connection (the caller owns the reference: g_object_unref, after
// g_dbus_connection_close_sync if it wants the close to wait), which does
// not end the process when the bus goes away; null when there is no session
// bus. Thread-safe.
GDBusConnection* open_own_session_bus();

}  // namespace shell::plugins

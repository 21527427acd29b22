#!/usr/bin/python3
"""Stand-ins for the desktop's services on a private session bus, for tests.

    fake_desktop_services.py <record-file> <service>...

Services: "file-manager" (org.freedesktop.FileManager1: records ShowItems)
and "notifications" (org.freedesktop.Notifications: records Notify and
CloseNotification, answers ids from 1, and emits NotificationClosed when a
notification is closed). Every call is appended to the record file as one
JSON line. The test drives the signals a user would cause through
org.quillmark.TestDesktop on the same name: Invoke(id, action) emits
ActionInvoked, Dismiss(id) emits NotificationClosed with reason 2.
Prints "ready" once every name is owned.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

record_path = sys.argv[1]


def record(entry):
    with open(record_path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        record({"call": "ShowItems", "uris": [str(u) for u in uris], "startup": str(startup_id)})

    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        record({"call": "ShowFolders", "uris": [str(u) for u in uris]})


class Notifications(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.next_id = 1
        self.open = set()

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        nid = int(replaces_id) if replaces_id else self.next_id
        if not replaces_id:
            self.next_id += 1
        self.open.add(nid)
        record({"call": "Notify", "app": str(app_name), "replaces": int(replaces_id), "icon": str(icon),
                "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                "hints": sorted(str(k) for k in hints.keys()), "timeout": int(timeout), "id": nid})
        return dbus.UInt32(nid)

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        record({"call": "CloseNotification", "id": int(nid)})
        if int(nid) in self.open:
            self.open.discard(int(nid))
            self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "quillmark-tests", "1", "1.2")

    @dbus.service.signal("org.freedesktop.Notifications", signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal("org.freedesktop.Notifications", signature="us")
    def ActionInvoked(self, nid, action_key):
        pass

    @dbus.service.method("org.quillmark.TestDesktop", in_signature="us", out_signature="")
    def Invoke(self, nid, action):
        self.ActionInvoked(dbus.UInt32(nid), action)

    @dbus.service.method("org.quillmark.TestDesktop", in_signature="u", out_signature="")
    def Dismiss(self, nid):
        self.open.discard(int(nid))
        self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(2))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    for service in sys.argv[2:]:
        if service == "file-manager":
            keep.append(dbus.service.BusName("org.freedesktop.FileManager1", bus))
            keep.append(FileManager(bus, "/org/freedesktop/FileManager1"))
        elif service == "notifications":
            keep.append(dbus.service.BusName("org.freedesktop.Notifications", bus))
            keep.append(Notifications(bus, "/org/freedesktop/Notifications"))
        else:
            sys.exit("unknown service " + service)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()

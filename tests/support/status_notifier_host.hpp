// The desktop's tray host, played by a test on the session bus: it owns
// org.kde.StatusNotifierWatcher, takes the items' registrations, and reads
// an item's properties and its menu (com.canonical.dbusmenu) as a panel
// would. The bus's callbacks run on the default main context; items() may be
// read from any thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quill::testing {

// One tray item on the bus: who registered and where.
struct TrayItem {
    std::string service;  // bus name
    std::string path;     // object path of the item
};

class StatusNotifierHost {
public:
    StatusNotifierHost();
    ~StatusNotifierHost();
    StatusNotifierHost(const StatusNotifierHost&) = delete;
    StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

    // Whether the watcher's name is ours yet.
    bool owned() const { return owned_; }
    // Every registration so far, in order.
    std::vector<TrayItem> items() const;
    // The last registration, if any.
    std::optional<TrayItem> item() const;
    GDBusConnection* bus() const { return bus_; }

private:
    static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                       GVariant* params, GDBusMethodInvocation* call, gpointer self);
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer self);

    GDBusConnection* bus_ = nullptr;
    guint object_ = 0, owner_ = 0;
    std::atomic<bool> owned_{false};
    mutable std::mutex mutex_;
    std::vector<TrayItem> items_;  // guarded by mutex_
};

// A method call on the item's connection; null on failure, with the reason
// in `error` when given.
GVariant* call_item(GDBusConnection* bus, const TrayItem& at, const char* path, const char* interface,
                    const char* method, GVariant* args, const char* reply_type, std::string* error = nullptr);

// A string or object-path property of org.kde.StatusNotifierItem; empty on failure.
std::string item_property(GDBusConnection* bus, const TrayItem& item, const char* name, std::string* error = nullptr);

struct TrayMenuEntry {
    int id;
    std::string label;
};

// The labelled children of the menu's root, in order.
std::vector<TrayMenuEntry> menu_entries(GDBusConnection* bus, const TrayItem& item, const std::string& menu_path,
                                        std::string* error = nullptr);

}  // namespace quill::testing

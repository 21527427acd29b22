/*
 * Shows an item in the desktop's file manager and falls back to opening its folder. The item is
 * checked first, then turned into a file URI for the D-Bus call; any failure of that call leads to
 * open_folder, and the result tells the caller which way worked.
 */
#include "shell/plugins/file_manager.hpp"

#include <gio/gio.h>

#include <system_error>

#include "shell/plugins/default_handler.hpp"
#include "shell/plugins/session_bus.hpp"

namespace shell::plugins {
namespace {

// The longest a file manager that does not answer can hold up the fallback to the folder.
constexpr int k_call_timeout_ms = 5000;

// ShowItems([uri], "") on a connection of our own to the session bus, so
// the call never waits behind the shell's. True when the manager answered.
bool show_items(const std::string& uri) {
    GDBusConnection* bus = open_own_session_bus();
    if (!bus) return false;
    GError* error = nullptr;
    const char* items[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, k_call_timeout_ms, nullptr,
        &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // No service, an error answer and a timeout all end here alike.
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

quill::Result<RevealedBy> reveal_in_file_manager(const std::filesystem::path& item) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling symlink can still be shown. A
    // relative path is refused with the same message.
    if (!item.is_absolute() || !std::filesystem::exists(std::filesystem::symlink_status(item, ec)))
        return quill::fail("path does not exist: " + item.string());
    char* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
    if (!uri) return quill::fail("path does not exist: " + item.string());
    const bool shown = show_items(uri);
    g_free(uri);
    if (shown) return RevealedBy::file_manager;
    // For "/home/a/b.txt" this is "/home/a".
    auto folder = item.parent_path();
    if (folder.empty()) folder = "/";
    if (auto opened = open_folder(folder); !opened) return quill::fail(std::move(opened.error()));
    return RevealedBy::folder;
}

}  // namespace shell::plugins

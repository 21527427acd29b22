#include "shell/plugins/default_handler.hpp"

#include <gio/gio.h>

namespace shell::plugins {
namespace {

std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// GIO's launch parses the application's Exec line into argv and puts each
// URI in as one item: nothing of the URI is read as program text.
quill::Status launch(GAppInfo* app, const std::string& address) {
    GList uris{const_cast<char*>(address.c_str()), nullptr, nullptr};
    GError* error = nullptr;
    const bool ok = g_app_info_launch_uris(app, &uris, nullptr, &error);
    g_object_unref(app);
    if (!ok) return quill::fail("could not open " + address + ": " + take_message(error));
    return {};
}

// "xdg-open" looked up on PATH, started with argv only. The intermediate
// child GLib forks reaps it, so nothing is left as a zombie.
quill::Status xdg_open(const std::string& address) {
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(address.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr, nullptr,
                       nullptr, &error))
        return quill::fail("could not open " + address + ": " + take_message(error));
    return {};
}

}  // namespace

quill::Status open_with_default_handler(const std::string& address) {
    char* scheme = g_uri_parse_scheme(address.c_str());
    if (!scheme) return quill::fail("could not open " + address + ": not an absolute address");
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
    if (app) return launch(app, address);
    return xdg_open(address);
}

quill::Status open_folder(const std::filesystem::path& folder) {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (!uri) return quill::fail("could not open " + folder.string() + ": " + take_message(error));
    std::string address = uri;
    g_free(uri);
    if (GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE)) return launch(app, address);
    return xdg_open(address);
}

}  // namespace shell::plugins

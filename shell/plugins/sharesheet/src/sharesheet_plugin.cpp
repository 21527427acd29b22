/*
 * Gives fixed answers to the share commands without reading the payload; other command names are
 * passed back through not_mine().
 */
#include "shell/plugins/sharesheet_plugin.hpp"

namespace shell::plugins {

PluginResult SharesheetPlugin::call(const PluginCall& c) {
    if (c.command == "can_share") return reply(false);
    if (c.command == "share") return error("sharing is not supported on this platform");
    if (c.command == "cleanup") return reply(nullptr);
    return not_mine();
}

}  // namespace shell::plugins

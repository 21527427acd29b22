/*
 * Compares the command name with a fixed list and replies from values set at construction. No
 * argument is read from the page, and a name outside the list ends in not_mine() instead of an
 * error.
 */
#include "shell/plugins/app_plugin.hpp"

namespace shell::plugins {

PluginResult AppPlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    if (cmd == "version") return reply(info_.version);
    if (cmd == "name") return reply(info_.name);
    if (cmd == "identifier") return reply(info_.identifier);
    if (cmd == "shell_version") return reply(info_.shell_version);
    if (cmd == "bundle_type") return info_.bundle_type ? reply(*info_.bundle_type) : reply(nullptr);
    if (cmd == "supports_multiple_windows") return reply(true);
    if (cmd == "register_listener" || cmd == "remove_listener") return error(platform_only(cmd, "Android"));
    return not_mine();
}

}  // namespace shell::plugins

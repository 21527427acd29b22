/*
 * Authorizes a call, splits its key into plugin and command, and passes both to the first plugin
 * with that name.
 */
#include "shell/plugins/plugin_router.hpp"

namespace shell::plugins {

PluginResult route_plugin_call(const CommandAcl& acl, std::span<PluginCommands* const> plugins, const RoutedCall& call) {
    auto scopes = acl.authorize(call.request);
    if (!scopes) return error(std::move(scopes.error()));
    std::string_view key = call.request.command_key;
    constexpr std::string_view prefix = "plugin:";
    if (!key.starts_with(prefix)) return not_mine();
    key.remove_prefix(prefix.size());
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) return not_mine();
    // For "plugin:fs|read_file" this gives "fs" and "read_file".
    const std::string_view name = key.substr(0, bar), command = key.substr(bar + 1);
    for (auto* p : plugins)
        if (p && p->name() == name) return p->call(PluginCall{command, call.payload, call.headers, call.app, *scopes, call.request.window_label, call.channel});
    return not_mine();
}

}  // namespace shell::plugins

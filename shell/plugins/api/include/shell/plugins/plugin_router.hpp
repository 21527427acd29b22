// The road of a "plugin:<name>|<command>" call after the IPC bridge has
// checked the caller's origin and invoke key: the permission check first,
// then the plugin named in the key with the scopes the check granted.
//
//   refused by the check      -> the check's error ("Command {key} not allowed by ACL")
//   no such plugin, or the plugin does not know the command
//                             -> none: the shell answers that the command does not exist
//   otherwise                 -> the plugin's reply or error
//
// So a command that a granted plugin does not have ("plugin:review|nope")
// is refused by the check before any plugin sees it.
//
// Thread-safe when the plugins are.
#pragma once

#include <span>

#include "shell/acl.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

struct RoutedCall {
    AclRequest request;                // key, window, web view, origin
    const quill::IpcPayload& payload;
    const Headers& headers;
    AppHandle& app;
    std::function<ChannelPtr(std::uint32_t id)> channel = {};
};

PluginResult route_plugin_call(const CommandAcl& acl, std::span<PluginCommands* const> plugins, const RoutedCall& call);

}  // namespace shell::plugins

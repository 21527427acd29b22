// The OS plugin ("os"): facts about the running system (system_facts.hpp),
// each command without arguments.
//
//   platform -> "linux"        arch -> "x86_64"     family -> "unix"
//   os_type -> "linux"         version -> "12"      locale -> "en-GB" | null
//   hostname -> text           exe_extension -> ""
//
// The permission tables grant none of these to the page today.
// Thread-safe.
#pragma once

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

class OsPlugin : public PluginCommands {
public:
    std::string_view name() const override { return "os"; }
    PluginResult call(const PluginCall& call) override;
};

}  // namespace shell::plugins

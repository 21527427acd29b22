// The built-in resources plugin: "plugin:resources|close {rid}" drops a
// resource the page holds (an open file, a loaded store) and replies null;
// an unknown id fails with "resource id {rid} is invalid".
//
// Thread-safe.
#pragma once

#include "shell/plugins/plugin_command.hpp"
#include "shell/plugins/resource_table.hpp"

namespace shell::plugins {

class ResourcesPlugin : public PluginCommands {
public:
    explicit ResourcesPlugin(ResourceTable& resources) : resources_(resources) {}
    std::string_view name() const override { return "resources"; }
    PluginResult call(const PluginCall& call) override;

private:
    ResourceTable& resources_;
};

}  // namespace shell::plugins

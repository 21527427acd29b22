/*
 * Pairs each plugin name with a factory, so that the plugin is made only once a host is there to
 * supply its resources.
 */
#include "shell/standard_plugins.hpp"

#include "shell/plugins/dialog_plugin.hpp"
#include "shell/plugins/fs_plugin.hpp"
#include "shell/plugins/store.hpp"

namespace shell::plugins {

PluginSpec store_plugin(ReservedNames reserved) {
    // The factory owns the reserved names, so they outlive this call.
    return {"store", [reserved = std::move(reserved)](PluginHost& host) {
                return std::make_shared<StorePlugin>(host.resources, host.dirs.data, reserved);
            }};
}

PluginSpec fs_plugin() {
    return {"fs", [](PluginHost& host) { return std::make_shared<FsPlugin>(host.resources); }};
}

PluginSpec dialog_plugin() {
    return {"dialog", [](PluginHost&) { return std::make_shared<DialogPlugin>(); }};
}

}  // namespace shell::plugins

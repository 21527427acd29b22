/*
 * Pairs three plugin names with factories: nothing is built until a factory gets its PluginHost,
 * from which store and fs take what they need and dialog takes nothing.
 */
#include "shell/standard_plugins.hpp"

#include "shell/plugins/dialog_plugin.hpp"
#include "shell/plugins/fs_plugin.hpp"
#include "shell/plugins/store.hpp"

namespace shell::plugins {

PluginSpec store_plugin() {
    return {"store", [](PluginHost& host) { return std::make_shared<StorePlugin>(host.resources, host.dirs.data); }};
}

PluginSpec fs_plugin() {
    return {"fs", [](PluginHost& host) { return std::make_shared<FsPlugin>(host.resources); }};
}

PluginSpec dialog_plugin() {
    return {"dialog", [](PluginHost&) { return std::make_shared<DialogPlugin>(); }};
}

}  // namespace shell::plugins

/*
 * Reads the id from the payload and closes it in the shared ResourceTable; a failure of either
 * step becomes the error reply.
 */
#include "shell/plugins/resources_plugin.hpp"

namespace shell::plugins {

PluginResult ResourcesPlugin::call(const PluginCall& c) {
    if (c.command != "close") return not_mine();
    auto rid = quill::take_arg<ResourceId>(c.payload, c.command, "rid");
    if (!rid) return error(rid.error());
    if (auto s = resources_.close(*rid); !s) return error(s.error());
    return reply(nullptr);
}

}  // namespace shell::plugins

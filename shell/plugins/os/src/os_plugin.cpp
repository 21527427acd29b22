/*
 * Answers each OS command with one field of the system facts, which are read afresh for every
 * call.
 */
#include "shell/plugins/os_plugin.hpp"

#include "shell/plugins/system_facts.hpp"

namespace shell::plugins {

PluginResult OsPlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    // Checked first, so that foreign commands cost no file reads. A name added here needs its own
    // branch below, or it would be answered with the locale.
    if (cmd != "platform" && cmd != "arch" && cmd != "family" && cmd != "os_type" && cmd != "version" &&
        cmd != "locale" && cmd != "hostname" && cmd != "exe_extension")
        return not_mine();
    const SystemFacts f = read_system_facts();
    if (cmd == "platform") return reply(f.platform);
    if (cmd == "arch") return reply(f.arch);
    if (cmd == "family") return reply(f.family);
    if (cmd == "os_type") return reply(f.os_type);
    if (cmd == "version") return reply(f.version);
    if (cmd == "hostname") return reply(f.hostname);
    if (cmd == "exe_extension") return reply(f.exe_extension);
    if (f.locale) return reply(*f.locale);
    return reply(nullptr);
}

}  // namespace shell::plugins

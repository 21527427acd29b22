/*
 * Turns the page's exit and restart commands into one request to the application; both race on the
 * same atomic flag.
 */
#include "shell/plugins/process_plugin.hpp"

#include <limits>

namespace shell::plugins {

PluginResult ProcessPlugin::call(const PluginCall& c) {
    if (c.command == "exit") {
        auto code = quill::take_arg<std::optional<std::int32_t>>(c.payload, c.command, "code");
        if (!code) return error(code.error());
        if (!exiting_.exchange(true)) c.app.exit(code->value_or(0));
        return reply(nullptr);
    }
    if (c.command == "restart") {
        if (!exiting_.exchange(true)) {
            // Set before exit(), so whoever sees the loop end also sees the restart request.
            restart_ = true;
            c.app.exit(0);
        }
        return reply(nullptr);
    }
    return not_mine();
}

}  // namespace shell::plugins

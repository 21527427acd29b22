/*
 * Picks a function by exact command name, collects its outcome in one Result, and turns that into
 * either a plugin error or a reply. The two command functions therefore know nothing of plugin
 * results.
 */
#include "attribution/attribution_plugin.hpp"

namespace quill::app_plugins {

Result<json::Json> get_apple_attribution_token(shell::AppHandle& /*app*/) {
    return fail("get_apple_attribution_token is only available on iOS");
}

Result<json::Json> get_install_referrer(shell::AppHandle& /*app*/) {
    return fail("get_install_referrer is only available on Android");
}

shell::plugins::PluginResult AttributionPlugin::call(const shell::plugins::PluginCall& call) {
    Result<json::Json> r;
    if (call.command == "get_apple_attribution_token") r = get_apple_attribution_token(call.app);
    else if (call.command == "get_install_referrer") r = get_install_referrer(call.app);
    else return shell::plugins::not_mine();
    // Unknown names have already returned, so r holds a command's outcome here.
    if (!r) return shell::plugins::error(std::move(r.error()));
    return shell::plugins::reply(std::move(*r));
}

}  // namespace quill::app_plugins

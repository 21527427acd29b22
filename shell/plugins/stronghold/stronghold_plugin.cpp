/*
 * Finds the command, checks that its payload is JSON, and only then obtains the vault, so a call
 * refused earlier does not open it.
 */
#include "stronghold/stronghold_plugin.hpp"

#include "stronghold/stronghold_commands.hpp"

namespace shell::stronghold {

std::string_view StrongholdPlugin::name() const { return k_plugin_name; }

std::shared_ptr<VaultStore> StrongholdPlugin::vault(AppHandle& app) {
    // Held while opening, so simultaneous first calls share one store. A null result is not kept:
    // the next call tries again.
    std::lock_guard lock(mutex_);
    if (!vault_) vault_ = open_(app);
    return vault_;
}

plugins::PluginResult StrongholdPlugin::call(const plugins::PluginCall& call) {
    const PluginCommand* command = find_plugin_command(call.command);
    if (!command) return plugins::not_mine();
    const auto* args = call.payload.json();
    if (!args)
        return plugins::error("command " + std::string(call.command) + " takes JSON arguments, not a bytes payload");
    auto store = vault(call.app);
    if (!store) return plugins::error("the vault is not available");
    auto result = command->run(*store, *args);
    if (!result) return plugins::error(std::move(result.error()));
    return plugins::reply(std::move(*result));
}

}  // namespace shell::stronghold

/*
 * Connects the stronghold commands to the application's vault. The plugin spec builds one store
 * from the host's data folder and gives it to a VaultPlugin, which looks up each command by name
 * and runs it on that shared store with the call's JSON arguments.
 */
#include "vault_password/vault_plugin.hpp"

#include "stronghold/stronghold_commands.hpp"
#include "vault_password/vault_password.hpp"
#include "vault_password/vault_snapshot_file.hpp"

namespace quill::vault_password {
namespace {

class VaultPlugin : public shell::plugins::PluginCommands {
public:
    explicit VaultPlugin(std::shared_ptr<shell::stronghold::VaultStore> store) : store_(std::move(store)) {}
    std::string_view name() const override { return shell::stronghold::k_plugin_name; }

    shell::plugins::PluginResult call(const shell::plugins::PluginCall& c) override {
        const auto* command = shell::stronghold::find_plugin_command(c.command);
        // An unknown name is not reported as an error here but handed back as not belonging to
        // this plugin.
        if (!command) return shell::plugins::not_mine();
        const json::Json* args = c.payload.json();
        // Without JSON there are no arguments to pass on, so take_arg is called just for its error
        // about the missing key.
        if (!args) {
            // The first key every vault command takes.
            auto none = take_arg<std::string>(c.payload, c.command, "snapshotPath");
            return shell::plugins::error(std::move(none.error()));
        }
        auto r = command->run(*store_, *args);
        if (!r) return shell::plugins::error(std::move(r.error()));
        return shell::plugins::reply(std::move(*r));
    }

private:
    std::shared_ptr<shell::stronghold::VaultStore> store_;
};

}  // namespace

std::shared_ptr<shell::stronghold::VaultStore> new_vault_store(const std::filesystem::path& data_dir) {
    return std::make_shared<shell::stronghold::VaultStore>(
        shell::stronghold::VaultOptions{data_dir / k_vault_snapshot_name, hash_vault_password, {}});
}

shell::plugins::PluginSpec vault_plugin() {
    return {std::string(shell::stronghold::k_plugin_name), [](shell::plugins::PluginHost& host) {
                return std::make_shared<VaultPlugin>(new_vault_store(host.dirs.data));
            }};
}

}  // namespace quill::vault_password

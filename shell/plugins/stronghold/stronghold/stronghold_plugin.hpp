// The secret vault as a shell plugin: routes "plugin:stronghold|<command>"
// calls (JSON arguments) to the vault commands over one VaultStore, opened
// on the first call from the application handle (its data folder).
//
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "shell/plugins/plugin_command.hpp"
#include "stronghold/vault_store.hpp"

namespace shell::stronghold {

using VaultOpener = std::function<std::shared_ptr<VaultStore>(AppHandle& app)>;

class StrongholdPlugin final : public plugins::PluginCommands {
public:
    explicit StrongholdPlugin(VaultOpener open) : open_(std::move(open)) {}
    std::string_view name() const override;
    plugins::PluginResult call(const plugins::PluginCall& call) override;

private:
    std::shared_ptr<VaultStore> vault(AppHandle& app);

    const VaultOpener open_;
    std::mutex mutex_;
    std::shared_ptr<VaultStore> vault_;  // guarded by mutex_
};

}  // namespace shell::stronghold

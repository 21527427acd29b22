// The secret vault plugin's store as the application registers it: the
// snapshot "quillmark-vault.hold" in the application's data folder, keyed
// with hash_vault_password. The shell routes the page's
// "plugin:stronghold|<command>" calls (after the permission check) to
// shell::stronghold::find_plugin_command(command)->run(store, args).
//
// vault_plugin() is that plugin for the builder: the store is made over
// the data folder when the shell builds the application. A raw-bytes call
// fails with the argument error of its first key; a command the vault does
// not have is handed back to the shell.
#pragma once

#include <filesystem>
#include <memory>

#include "shell/plugins/plugin_command.hpp"
#include "stronghold/vault_store.hpp"

namespace quill::vault_password {

std::shared_ptr<shell::stronghold::VaultStore> new_vault_store(const std::filesystem::path& data_dir);

shell::plugins::PluginSpec vault_plugin();

}  // namespace quill::vault_password

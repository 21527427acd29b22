// The secret vault plugin's store as the application registers it: the
// snapshot "quillmark-vault.hold" in the application's data folder, keyed
// with hash_vault_password. The shell routes the page's
// "plugin:stronghold|<command>" calls (after the permission check) to
// shell::stronghold::find_plugin_command(command)->run(store, args).
#pragma once

#include <filesystem>
#include <memory>

#include "stronghold/vault_store.hpp"

namespace quill {

std::shared_ptr<shell::stronghold::VaultStore> new_vault_store(const std::filesystem::path& data_dir);

}  // namespace quill

#include "vault_password/vault_plugin.hpp"

#include "vault_password/vault_password.hpp"
#include "vault_password/vault_snapshot_file.hpp"

namespace quill {

std::shared_ptr<shell::stronghold::VaultStore> new_vault_store(const std::filesystem::path& data_dir) {
    return std::make_shared<shell::stronghold::VaultStore>(
        shell::stronghold::VaultOptions{data_dir / k_vault_snapshot_name, hash_vault_password, {}});
}

}  // namespace quill

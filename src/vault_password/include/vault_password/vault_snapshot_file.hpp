// The vault snapshot ("quillmark-vault.hold") as the vault password's
// decision sees it: whether something is there, and whether it opens with a
// password. Never writes. Thread-safe.
#pragma once

#include <filesystem>

#include "vault_password/vault_password.hpp"

namespace quill::vault_password {

inline constexpr std::string_view k_vault_snapshot_name = "quillmark-vault.hold";

class VaultSnapshotFile : public VaultSnapshot {
public:
    explicit VaultSnapshotFile(std::filesystem::path path) : path_(std::move(path)) {}
    // A path whose metadata can be read counts as existing.
    bool exists() const override;
    std::optional<bool> opens_with(std::string_view password) const override;

private:
    std::filesystem::path path_;
};

}  // namespace quill::vault_password

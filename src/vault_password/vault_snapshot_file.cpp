/*
 * Tells the password resolution whether a vault snapshot exists and whether a given password opens
 * it, using the same hash as the vault's store.
 */
#include "vault_password/vault_snapshot_file.hpp"

#include <sys/stat.h>

#include "stronghold/snapshot.hpp"

namespace quill::vault_password {

bool VaultSnapshotFile::exists() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0;
}

std::optional<bool> VaultSnapshotFile::opens_with(std::string_view password) const {
    auto bytes = shell::stronghold::read_snapshot_file(path_);
    // No answer rather than false: an unread snapshot says nothing about the password, and false
    // could make the caller replace the stored one.
    if (!bytes || !*bytes) return std::nullopt;
    const auto hash = hash_vault_password(password);
    auto opens = shell::stronghold::snapshot_opens_with(**bytes, hash);
    if (!opens) return std::nullopt;
    return *opens;
}

}  // namespace quill::vault_password

// The vault password's entry in the desktop's credential store, over the
// Secret Service (libsecret) on the session bus: service
// "<application identifier>.vault", account "stronghold-vault-password".
//
// A lookup never mistakes a locked store for a missing entry: an entry that
// stays locked (the user dismissed the unlock prompt, or no prompt can be
// shown) is an error, so the caller keeps to "keychain-unreadable" instead of
// making a new password. Errors carry the store's own description (no
// session bus, no Secret Service, a locked collection).
//
// Each call opens the entry anew and blocks on D-Bus (and on an unlock
// prompt, when the desktop shows one): call it from the blocking pool.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vault_password/vault_password.hpp"

namespace quill::vault_password {

inline constexpr std::string_view k_vault_account = "stronghold-vault-password";

// "<identifier>.vault".
std::string vault_keychain_service(std::string_view app_identifier);

class SecretServiceKeychain : public VaultKeychain {
public:
    SecretServiceKeychain(std::string service, std::string account);

    Result<std::optional<std::string>> get_password() override;
    Status set_password(std::string_view password) override;
    // Removes the entry; a missing entry is fine.
    Status clear_password();

private:
    std::string service_, account_;
};

}  // namespace quill::vault_password

/*
 * Decides which password opens the vault and where it is kept, and derives the vault's key from
 * it. resolve_vault_password reads the file copy first, then the keychain, and uses the snapshot
 * only when those two leave the choice open. The keychain is the preferred home: a password found
 * only in the file is moved there, and the file copy is dropped once the keychain is known to hold
 * the password that will be used. A fresh password is taken only when neither place has one and no
 * existing vault could depend on an unreadable keychain entry.
 */
#include "vault_password/vault_password.hpp"

#include <sodium.h>

#include "core/log.hpp"

namespace quill::vault_password {

namespace {

constexpr std::string_view k_log = "quill_mark_lib";
// persistent format: every snapshot's key depends on it; never change.
constexpr std::string_view k_hash_salt = "quillmark.vault.salt.v1";
// Stops an edit that changes the salt's length: 9 + 1 + 5 + 1 + 4 + 1 + 2 = 23 characters.
static_assert(k_hash_salt.size() == 23);

Resolved from_keychain(std::string password) { return Resolved{std::move(password), "keychain"}; }
Resolved from_file(std::string password) { return Resolved{std::move(password), "file"}; }

// The copy in the file is no longer needed: the store holds the password.
void drop_file_copy(VaultPasswordFile& file) {
    // Only logged, because the password is already settled; a copy left behind is met again by the
    // next resolution.
    if (auto removed = file.remove(); !removed)
        log::warn(k_log, "the vault password's file copy could not be removed: {}", removed.error());
}

Result<Resolved> new_password(VaultKeychain* keychain, VaultPasswordFile& file, std::string_view fresh) {
    if (fresh.size() < k_min_fresh_bytes) return fail(std::string(k_fresh_too_short));
    // A null keychain means it could not be read, and the password goes straight to the file. The
    // file is also the fallback when storing or reading back fails.
    if (keychain && store_in_keychain_verified(*keychain, fresh)) return from_keychain(std::string(fresh));
    if (auto written = file.write(fresh); !written) return fail(std::move(written.error()));
    return from_file(std::string(fresh));
}

// The store holds K and the file another password F.
Resolved settle_two_passwords(VaultKeychain& keychain, VaultPasswordFile& file, const VaultSnapshot& snapshot,
                              std::string stored, std::string copy) {
    if (!snapshot.exists()) {
        drop_file_copy(file);
        return from_keychain(std::move(stored));
    }
    // Each answer is true, false or unknown, and unknown compares equal to neither true nor false,
    // so the branches below act on definite answers only.
    const auto opens_stored = snapshot.opens_with(stored);
    const auto opens_copy = snapshot.opens_with(copy);
    if (opens_stored == true) {
        drop_file_copy(file);
        return from_keychain(std::move(stored));
    }
    if (opens_stored == false && opens_copy == true) {
        // The vault was made with the file's password while the store was
        // out of reach; the stored one opens nothing.
        if (store_in_keychain_verified(keychain, copy)) {
            drop_file_copy(file);
            return from_keychain(std::move(copy));
        }
        return from_file(std::move(copy));
    }
    // Reached when the stored password's answer is unknown, or it fails and the copy is not known
    // to open the vault. The file stays, since its password may still prove to be the right one.
    return from_keychain(std::move(stored));
}

}  // namespace

bool store_in_keychain_verified(VaultKeychain& keychain, std::string_view password) {
    if (!keychain.set_password(password)) return false;
    // A reported success is not enough: callers delete the file copy on the strength of this
    // answer, so the password must come back unchanged.
    auto back = keychain.get_password();
    return back && *back && **back == password;
}

Result<Resolved> resolve_vault_password(VaultKeychain& keychain, VaultPasswordFile& file,
                                        const VaultSnapshot& snapshot, std::string_view fresh) {
    auto read = file.read();
    if (!read) return fail(std::move(read.error()));
    std::optional<std::string> copy = std::move(*read);
    if (copy && copy->empty()) copy.reset();

    auto stored = keychain.get_password();
    if (!stored) {
        if (copy) return from_file(std::move(*copy));
        // An existing vault was keyed with some earlier password, so a fresh one would not open
        // it; failing leaves the vault usable once the keychain can be read.
        if (snapshot.exists()) return fail(std::string(k_keychain_unreadable) + ": " + stored.error());
        return new_password(nullptr, file, fresh);
    }
    if (*stored && !(*stored)->empty()) {
        if (!copy) return from_keychain(std::move(**stored));
        if (*copy == **stored) {
            drop_file_copy(file);
            return from_keychain(std::move(**stored));
        }
        return settle_two_passwords(keychain, file, snapshot, std::move(**stored), std::move(*copy));
    }
    if (copy) {
        if (store_in_keychain_verified(keychain, *copy)) {
            drop_file_copy(file);
            return from_keychain(std::move(*copy));
        }
        return from_file(std::move(*copy));
    }
    return new_password(&keychain, file, fresh);
}

std::array<std::uint8_t, 32> hash_vault_password(std::string_view password) {
    static_assert(crypto_hash_sha256_BYTES == 32);
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // Two updates hash the same bytes as one over salt followed by password, so the order of these
    // calls is part of the key.
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(k_hash_salt.data()), k_hash_salt.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_hash_sha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

}  // namespace quill::vault_password

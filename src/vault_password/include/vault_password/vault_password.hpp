// The vault password: the password that opens the page's secret vault,
// kept in the desktop's credential store when it can be read and written,
// otherwise in the private file "quillmark-secret.json". The page proposes a
// fresh random password; it is stored only when no password exists yet, and
// a stored password is never changed unless the vault snapshot itself shows
// that the stored one cannot open it.
//
// The decision works on two small store interfaces so that it can be tested
// over fakes and run over the real stores. Thread-safety: the decision is a
// pure function of its stores; callers serialise resolutions (the command
// holds one process-wide lock). No message ever carries a password.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quill::vault_password {

// "keychain-unreadable: <the store's error>" tells this failure apart.
inline constexpr std::string_view k_keychain_unreadable = "keychain-unreadable";
inline constexpr std::string_view k_fresh_too_short = "fresh vault password is too short";
inline constexpr std::size_t k_min_fresh_bytes = 16;

struct Resolved {
    std::string password;
    std::string source;  // "keychain" | "file"
    static constexpr std::string_view json_name = "Resolved";
    static constexpr auto json_fields =
        std::make_tuple(json::field("password", &Resolved::password), json::field("source", &Resolved::source));
};

// The credential store entry. A missing entry is none, not an error; any
// other failure (no store, a locked store) is an error in the store's words.
class VaultKeychain {
public:
    virtual ~VaultKeychain() = default;
    virtual Result<std::optional<std::string>> get_password() = 0;
    virtual Status set_password(std::string_view password) = 0;
};

// The file copy: the member `vault_pw` of the secret file.
class VaultPasswordFile {
public:
    virtual ~VaultPasswordFile() = default;
    // none: no file, no `vault_pw`, or one that is not a string.
    virtual Result<std::optional<std::string>> read() = 0;
    virtual Status write(std::string_view password) = 0;
    // Removes `vault_pw` (and the file when nothing else is left in it).
    virtual Status remove() = 0;
};

// What the decision may learn of the vault snapshot.
class VaultSnapshot {
public:
    virtual ~VaultSnapshot() = default;
    // Something is at the snapshot's path.
    virtual bool exists() const = 0;
    // Whether the snapshot opens with `password`; none when it cannot tell
    // (no snapshot, or one that is not whole).
    virtual std::optional<bool> opens_with(std::string_view password) const = 0;
};

// The decision (K the store's password, F the file copy, S the snapshot,
// N the fresh password):
//   file unreadable                  -> that error
//   store error, F                   -> F, "file"
//   store error, no F, S exists      -> "keychain-unreadable: <error>"
//   store error, no F, no S          -> N (>= 16 bytes) written to the file, "file"
//   K, F == K                        -> the file copy removed; K, "keychain"
//   K, F != K                        -> see below
//   no K, F                          -> F moved into the store when it reads back,
//                                       "keychain"; else F, "file"
//   no K, no F                       -> N (>= 16 bytes) into the store when it reads
//                                       back, "keychain"; else into the file, "file"
// When K and F differ, the snapshot decides which is live: when it opens
// with F and not with K, F replaces K in the store (and leaves the file once
// it reads back); when it opens with K, or there is no snapshot, F is a
// stale copy and is removed; when the snapshot cannot tell, both are kept
// and K is the answer.
Result<Resolved> resolve_vault_password(VaultKeychain& keychain, VaultPasswordFile& file,
                                        const VaultSnapshot& snapshot, std::string_view fresh);

// True only when `password` was written and reads back byte for byte.
bool store_in_keychain_verified(VaultKeychain& keychain, std::string_view password);

// The vault key's input: SHA-256 over a fixed 23-character salt followed by
// the password's bytes (no normalisation). The same on every machine.
std::array<std::uint8_t, 32> hash_vault_password(std::string_view password);

}  // namespace quill::vault_password

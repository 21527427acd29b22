// The secret vault the page keeps its secrets in: clients (named by bytes)
// holding records (a key and secret bytes, optionally with a lifetime), kept
// in guarded memory and saved to one snapshot file.
//
// The vault lives at exactly one path, the application's
// "quillmark-vault.hold"; any other snapshot path is refused, so the page
// cannot make the vault read or write files elsewhere.
//
// initialize(password) opens the snapshot with the key derived from the
// password's hash (a missing file is an empty vault; a snapshot that does
// not open is refused and left as it is). Calling it again with the same
// password keeps the open vault and its unsaved records; another password
// opens the file anew and replaces the open vault only when that succeeds.
// Records change in memory until save() writes the whole vault.
//
// Thread-safe (one lock over the open vault). A poisoned lock gives
// "vault poisoned".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "stronghold/snapshot.hpp"

namespace shell::stronghold {

// The vault password's hash (given by the application).
using PasswordHasher = std::function<PasswordHash(std::string_view password)>;

struct VaultOptions {
    std::filesystem::path snapshot_path;
    PasswordHasher hash_password;
    std::function<std::uint64_t()> now_ms;  // empty: the wall clock
};

class VaultStore {
public:
    explicit VaultStore(VaultOptions options);

    // The errors below are the page's texts.
    quill::Status initialize(std::string_view snapshot_path, std::string_view password);
    // Idempotent: an existing client keeps its records.
    quill::Status create_client(std::string_view snapshot_path, std::string_view client);
    // "client not found" when the vault has no such client.
    quill::Status load_client(std::string_view snapshot_path, std::string_view client);
    // The record's bytes; none when absent or past its lifetime.
    quill::Result<std::optional<std::vector<std::uint8_t>>> get_record(std::string_view snapshot_path,
                                                                       std::string_view client, std::string_view key);
    // `lifetime_ms`: none keeps the record until it is removed.
    quill::Status save_record(std::string_view snapshot_path, std::string_view client, std::string_view key,
                              std::span<const std::uint8_t> value, std::optional<std::uint64_t> lifetime_ms);
    // The removed record's bytes; none when there was none.
    quill::Result<std::optional<std::vector<std::uint8_t>>> remove_record(std::string_view snapshot_path,
                                                                          std::string_view client,
                                                                          std::string_view key);
    // Writes the whole vault (records past their lifetime are left out).
    quill::Status save(std::string_view snapshot_path);

    const std::filesystem::path& snapshot_path() const { return options_.snapshot_path; }

private:
    struct Open {
        SecureBytes password_hash;
        VaultContents contents;
    };
    quill::Status check_path(std::string_view snapshot_path) const;
    // Runs `use` on the open vault under the lock, after the path and
    // "not initialized" checks; with_client also finds the client.
    template <class T, class F>
    quill::Result<T> with_vault(std::string_view snapshot_path, F&& use);
    template <class T, class F>
    quill::Result<T> with_client(std::string_view snapshot_path, std::string_view client, F&& use);
    std::uint64_t now() const;

    // constant after construction
    const VaultOptions options_;
    quill::PoisonMutex<std::optional<Open>> vault_;
};

}  // namespace shell::stronghold

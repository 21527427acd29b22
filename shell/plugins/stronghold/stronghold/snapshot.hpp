// The vault snapshot file ("quillmark-vault.hold"): every client's records,
// sealed with XChaCha20-Poly1305 under a key derived from the vault
// password's 32-byte hash. The layout is described in
// doc/vault-snapshot.md.
//
// Reading never changes the file; writing replaces it whole (temporary
// beside it, mode 0600, fsync, rename), so a failed write keeps the old
// snapshot. Thread-safe (no shared state).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "stronghold/secure_bytes.hpp"

namespace shell::stronghold {

inline constexpr std::size_t k_password_hash_size = 32;
using PasswordHash = std::array<std::uint8_t, k_password_hash_size>;

struct StoredRecord {
    SecureBytes value;
    std::uint64_t expires_ms = 0;  // milliseconds since the epoch; 0: never
};
using ClientRecords = std::map<std::string, StoredRecord, std::less<>>;   // record key -> record
using VaultContents = std::map<std::string, ClientRecords, std::less<>>;  // client id bytes -> records

// `password_hash` is the 32 bytes of the vault password's hash.

// The snapshot's bytes for `contents`, sealed under a fresh salt and nonce.
std::string seal_snapshot(const VaultContents& contents, std::span<const std::uint8_t> password_hash);

// The contents of a snapshot. Fails with:
//   "vault snapshot is not in a known format"  (too short for its header, other magic)
//   "vault snapshot is truncated"              (shorter than its header says)
//   "vault snapshot has bytes after its end"
//   "vault snapshot cannot be opened: wrong password, or the file was altered"
//   "vault snapshot is damaged"                (opens, but its records do not parse)
quill::Result<VaultContents> open_snapshot(std::string_view bytes, std::span<const std::uint8_t> password_hash);

// Whether the snapshot opens with this password hash; fails (as
// open_snapshot) when the bytes are not a whole snapshot.
quill::Result<bool> snapshot_opens_with(std::string_view bytes, std::span<const std::uint8_t> password_hash);

// The file's bytes; none when nothing is at `path`.
quill::Result<std::optional<std::string>> read_snapshot_file(const std::filesystem::path& path);

quill::Status write_snapshot_file(const std::filesystem::path& path, const VaultContents& contents,
                           std::span<const std::uint8_t> password_hash);

}  // namespace shell::stronghold

// Minisign signatures, checked with libsodium (Ed25519) and OpenSSL (the
// BLAKE2b-512 of the pre-hashed form).
//
// A public-key file is an "untrusted comment: ..." line and a Base64 line of
// "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature file is
//   untrusted comment: ...
//   Base64("Ed" or "ED", key id, 64-byte signature)
//   trusted comment: <text>
//   Base64(64-byte signature of the signature and the trusted comment's text)
// "Ed" (the legacy form) signs the file itself, "ED" (the pre-hashed form)
// signs the file's BLAKE2b-512 hash. A file verifies only when the key ids
// match, the file's signature holds and the trusted comment's signature
// holds.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace shell::plugins::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": over the BLAKE2b-512 hash
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> comment_signature{};
};

// The key id as minisign prints it: upper-case hex, last byte first, without
// leading zeros.
std::string key_id_text(const KeyId& id);

// A public-key file's text (its comment line optional).
quill::Result<PublicKey> parse_public_key(std::string_view text);
// The same file, Base64-encoded as a whole (how settings carry it).
quill::Result<PublicKey> parse_public_key_base64(std::string_view text);
// Whether the key is one that no signature can verify against (a point of
// small order, such as the all-zero key of an unconfigured build).
bool is_unusable_key(const PublicKey& key);

// A signature file's text, or that text Base64-encoded as a whole.
quill::Result<Signature> parse_signature(std::string_view text);

// Checks the key id, then the trusted comment's signature, then the file's.
quill::Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message);
// The same for a file on disk; the pre-hashed form streams it.
quill::Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

// The BLAKE2b-512 hash of a file, streamed.
quill::Result<std::array<std::uint8_t, 64>> blake2b_512_file(const std::filesystem::path& file);

}  // namespace shell::plugins::minisign

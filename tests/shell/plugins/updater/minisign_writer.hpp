// Test keys and minisign signatures made with libsodium: a key pair with its
// public-key file, and signature files in the legacy and the pre-hashed
// form, written the way the minisign program writes them.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"

namespace quill::testing {

struct TestKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};

    static TestKey generate() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
        TestKey k;
        crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
        randombytes_buf(k.key_id.data(), k.key_id.size());
        return k;
    }

    std::string key_line() const {
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
        raw.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
        return encode_base64(raw);
    }
    std::string public_file() const { return "untrusted comment: minisign public key\n" + key_line() + "\n"; }
    // What the updater's "pubkey" setting holds.
    std::string public_file_base64() const { return encode_base64(public_file()); }

    // A signature file of `message`; `prehashed` signs its BLAKE2b-512 hash.
    std::string sign(std::string_view message, bool prehashed,
                     std::string_view trusted = "timestamp:1 file:package.AppImage version:0.39.0") const {
        std::vector<std::uint8_t> signed_part(message.begin(), message.end());
        if (prehashed) {
            signed_part.assign(64, 0);
            crypto_generichash(signed_part.data(), 64, reinterpret_cast<const std::uint8_t*>(message.data()),
                               message.size(), nullptr, 0);
        }
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, signed_part.data(), signed_part.size(), secret_key.data());
        std::string line = prehashed ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
        line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
        std::vector<std::uint8_t> comment_part(sig.begin(), sig.end());
        comment_part.insert(comment_part.end(), trusted.begin(), trusted.end());
        std::array<std::uint8_t, 64> global{};
        crypto_sign_detached(global.data(), nullptr, comment_part.data(), comment_part.size(), secret_key.data());
        return "untrusted comment: signature from a test key\n" + encode_base64(line) + "\ntrusted comment: " +
               std::string(trusted) + "\n" + encode_base64(std::span<const std::uint8_t>(global)) + "\n";
    }
};

// The all-zero key: a point of small order, which verifies nothing.
inline std::string placeholder_public_file_base64() {
    std::string raw = "Ed";
    raw.append("QUILLMK1");
    raw.append(32, '\0');
    return encode_base64("untrusted comment: minisign public key: 314B4D4C4C495551\n" + encode_base64(raw) + "\n");
}

}  // namespace quill::testing

// The vault snapshot's length and bound checks, one fixture row each: the
// files are written here from the documented layout (doc/vault-snapshot.md)
// with libsodium, not by the code under test, so every length can be made
// to lie in exactly one place.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stronghold/snapshot.hpp"

namespace shell::stronghold {
namespace {

using Body = std::vector<std::uint8_t>;

// Lowest byte first, whatever the machine's own order: 1 becomes 01 00 00 00. Lengths and counts
// in the body take this form.
void u32(Body& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The same order over eight bytes, used for the header's body length and for a record's expiry.
void u64(Body& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A four-byte length, then the bytes with no terminator: "c" becomes 01 00 00 00 63.
void text(Body& b, std::string_view s) {
    u32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// SHA-256 over the fixed salt text followed by the password. The two updates hash as one joined
// string, so their order is part of the result; neither includes a terminating null.
PasswordHash hash_of(std::string_view password) {
    PasswordHash h{};
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    const std::string_view salt = "quillmark.vault.salt.v1";
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_hash_sha256_final(&st, h.data());
    return h;
}

// A whole file sealing `body`; `declared` overrides the header's body length
// (the seal still covers the real body).
std::string seal(const Body& body, const PasswordHash& hash, std::optional<std::uint64_t> declared = std::nullopt) {
    // Header fields go in at fixed places: 8 bytes of magic, salt at 8, nonce at 24, body length
    // at 48, so the sealed part starts at 56.
    std::string file;
    file.append("QMVAULT\x01", 8);
    std::uint8_t salt[16], nonce[24];
    randombytes_buf(salt, sizeof salt);
    randombytes_buf(nonce, sizeof nonce);
    file.append(reinterpret_cast<const char*>(salt), sizeof salt);
    file.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    Body length;
    u64(length, declared.value_or(body.size()));
    file.append(reinterpret_cast<const char*>(length.data()), length.size());

    // The key is BLAKE2b over no message, keyed with the password hash and varied by the file's
    // salt. The personalisation is exactly 16 bytes; the array's 17th holds only the terminator.
    unsigned char key[32];
    const char personal[17] = "quillmark-vault1";
    crypto_generichash_blake2b_salt_personal(key, sizeof key, nullptr, 0, hash.data(), hash.size(), salt,
                                             reinterpret_cast<const unsigned char*>(personal));
    // The cipher appends its 16-byte tag, so the sealed part is that much longer than the body.
    std::string sealed(body.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long n = 0;
    // The whole header is bound in as associated data. A false `declared` is therefore covered by
    // a valid tag, and only the length check can refuse such a file.
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &n, body.data(),
                                               body.size(), reinterpret_cast<const unsigned char*>(file.data()),
                                               file.size(), nullptr, nonce, key);
    return file + sealed;
}

// One client "c" with one record "k" = "v", expiring never.
Body one_record() {
    // These fields come to 31 bytes: 4 for the client count, 5 for "c", 4 for the record count, 5
    // each for "k" and "v", 8 for the expiry. The sealed file is then 56 + 31 + 16 = 103 bytes.
    Body b;
    u32(b, 1);
    text(b, "c");
    u32(b, 1);
    text(b, "k");
    text(b, "v");
    u64(b, 0);
    return b;
}

constexpr const char* k_format = "vault snapshot is not in a known format";
constexpr const char* k_truncated = "vault snapshot is truncated";
constexpr const char* k_after_end = "vault snapshot has bytes after its end";
constexpr const char* k_altered = "vault snapshot cannot be opened: wrong password, or the file was altered";
constexpr const char* k_damaged = "vault snapshot is damaged";

TEST(SnapshotFormat, EachLengthAndBoundCheckHasItsRow) {
    ASSERT_GE(sodium_init(), 0);
    const PasswordHash hash = hash_of("fixture-password");
    const std::string good = seal(one_record(), hash);

    struct Row {
        std::string name;
        std::string file;
        const char* error;  // null: opens
    };
    std::vector<Row> rows;
    rows.push_back({"the fixture itself opens", good, nullptr});
    // Four zero bytes: a count of none is a valid body, unlike a body with no count at all.
    rows.push_back({"an empty body of no clients opens", seal([] { Body b; u32(b, 0); return b; }(), hash), nullptr});
    // The header.
    rows.push_back({"empty file", "", k_format});
    // 71 bytes, one less than a file with an empty body needs.
    rows.push_back({"one byte short of header and tag", good.substr(0, 56 + 16 - 1), k_format});
    rows.push_back({"another magic", "QMVAULT\x02" + good.substr(8), k_format});
    // The explicit length keeps the zero byte; taken as a plain C string the literal would end
    // after seven characters and shift the rest.
    rows.push_back({"another format version", std::string("QMVAULT\x00", 8) + good.substr(8), k_format});
    // The declared body length against the file's length.
    rows.push_back({"declared one byte longer", seal(one_record(), hash, one_record().size() + 1), k_truncated});
    // Adding the 72 bytes of header and tag to this in 64 bits wraps round to 71, less than the
    // file's size, so a check by plain addition would miss it.
    rows.push_back({"declared 2^64-1", seal(one_record(), hash, UINT64_MAX), k_truncated});
    rows.push_back({"file cut by one byte", good.substr(0, good.size() - 1), k_truncated});
    rows.push_back({"declared one byte shorter", seal(one_record(), hash, one_record().size() - 1), k_after_end});
    rows.push_back({"one byte appended", good + "x", k_after_end});
    // The file's length still agrees with its header, so it reaches the tag check and fails there.
    rows.push_back({"tag altered", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1), k_altered});
    // The body: every length against the bytes left.
    const auto body_row = [&](std::string name, Body b) { rows.push_back({std::move(name), seal(b, hash), k_damaged}); };
    // With its empty body this file is exactly 72 bytes, so it passes the header checks and fails
    // only when the count is read.
    body_row("no client count", {});
    body_row("client count cut to three bytes", {1, 0, 0});
    body_row("a client promised, none there", [] { Body b; u32(b, 1); return b; }());
    body_row("client id longer than the body", [] { Body b; u32(b, 1); u32(b, 5); b.push_back('c'); return b; }());
    // Eight bytes are already read here; adding 2^32-1 in 32 bits would give 7, so the length has
    // to be held against the bytes left.
    body_row("client id length 2^32-1", [] { Body b; u32(b, 1); u32(b, UINT32_MAX); return b; }());
    body_row("record count missing", [] { Body b; u32(b, 1); text(b, "c"); return b; }());
    body_row("a record promised, none there", [] { Body b; u32(b, 1); text(b, "c"); u32(b, 1); return b; }());
    body_row("record key longer than the body",
             [] { Body b; u32(b, 1); text(b, "c"); u32(b, 1); u32(b, 9); b.push_back('k'); return b; }());
    body_row("value length 2^32-1",
             [] { Body b; u32(b, 1); text(b, "c"); u32(b, 1); text(b, "k"); u32(b, UINT32_MAX); return b; }());
    body_row("expiry cut to seven bytes", [] {
        Body b = one_record();
        b.pop_back();
        return b;
    }());
    // The seal covers the extra byte, so only a check that the records use up the whole body finds
    // it.
    body_row("a byte after the last client", [] {
        Body b = one_record();
        b.push_back(0);
        return b;
    }());
    // The count of two is true and both entries are complete, leaving the repeated id as the only
    // thing to refuse.
    body_row("a client id twice", [] {
        Body b;
        u32(b, 2);
        for (int i = 0; i < 2; ++i) {
            text(b, "c");
            u32(b, 0);
        }
        return b;
    }());
    body_row("a record key twice", [] {
        Body b;
        u32(b, 1);
        text(b, "c");
        u32(b, 2);
        for (int i = 0; i < 2; ++i) {
            text(b, "k");
            text(b, "v");
            u64(b, 0);
        }
        return b;
    }());

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto opened = open_snapshot(row.file, hash);
        if (!row.error) {
            ASSERT_TRUE(opened) << opened.error();
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), row.error);
        // The seal holds for the damaged bodies: only their records fail.
        if (std::string_view(row.error) == k_damaged) {
            // The comparison above goes through string_view to compare text rather than pointers.
            EXPECT_EQ(snapshot_opens_with(row.file, hash), true);
        }
    }

    auto contents = open_snapshot(good, hash);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->at("c").at("k").value.size(), 1u);
    EXPECT_EQ(contents->at("c").at("k").expires_ms, 0u);
    // A wrong password gives another key, which shows only as a tag that does not match, hence the
    // same message as for an altered file.
    EXPECT_EQ(open_snapshot(good, hash_of("another password")).error(), k_altered);
}

}  // namespace
}  // namespace shell::stronghold

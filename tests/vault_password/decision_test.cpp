/*
 * Checks which vault password is chosen when the keychain, a file copy, an existing snapshot and a
 * fresh candidate may disagree or fail. In-memory fakes stand in for the stores and the snapshot;
 * each table row sets them up, runs resolve_vault_password once, and compares the reply or error
 * as well as what the stores hold afterwards. Separate tests pin the password hash and the
 * write-then-read check on the keychain.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/hex.hpp"
#include "vault_password/vault_password.hpp"

namespace quill::vault_password {
namespace {

// A keychain in memory. No value in `stored` means no entry, which differs from an entry holding
// an empty string; the table covers both.
struct FakeKeychain : VaultKeychain {
    std::optional<std::string> stored;
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;
    bool reads_back_other = false;  // the store keeps something else
    int writes = 0;

    Result<std::optional<std::string>> get_password() override {
        // A read error hides whatever is stored, so a row can have both a failing read and an
        // entry.
        if (read_error) return fail(*read_error);
        return stored;
    }
    Status set_password(std::string_view password) override {
        ++writes;
        // A refused write leaves the previous entry in place, which lets a row check that the old
        // password survives.
        if (write_error) return fail(*write_error);
        // Reports success yet keeps "other", so only reading the entry back reveals the
        // difference.
        stored = reads_back_other ? std::string("other") : std::string(password);
        return {};
    }
};

// The file copy in memory, with the same split between no copy and an empty one. Reads and writes
// can be made to fail separately; removal succeeds even when there is no copy.
struct FakeFile : VaultPasswordFile {
    std::optional<std::string> copy;
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;
    int writes = 0, removes = 0;

    Result<std::optional<std::string>> read() override {
        if (read_error) return fail(*read_error);
        return copy;
    }
    Status write(std::string_view password) override {
        ++writes;
        if (write_error) return fail(*write_error);
        copy = std::string(password);
        return {};
    }
    Status remove() override {
        ++removes;
        copy.reset();
        return {};
    }
};

struct FakeSnapshot : VaultSnapshot {
    bool present = false;
    std::map<std::string, bool> opens;  // a password not listed: cannot tell
    bool exists() const override { return present; }
    // Three answers: true, false, or nullopt for a password the row does not list. With {"K",
    // false} alone, "K" gives false and "F" gives nullopt.
    std::optional<bool> opens_with(std::string_view password) const override {
        auto it = opens.find(std::string(password));
        if (it == opens.end()) return std::nullopt;
        return it->second;
    }
};

const std::string k_fresh = "fresh-0123456789abcdef0123456789";  // 32 bytes
// This and the next value sit on either side of the length limit: 15 bytes is refused as too
// short, 16 is accepted.
const std::string k_fresh15 = "fifteen-bytes!!";
const std::string k_fresh16 = "sixteen-bytes!!!";

// One case: the state before, then the expected outcome. The defaults describe empty, working
// stores and no snapshot, so a row names only what differs. Designated initializers must follow
// the order of declaration here.
struct Row {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name{};
    // the stores before
    std::optional<std::string> stored{};
    std::optional<std::string> store_read_error{};
    std::optional<std::string> store_write_error{};
    bool reads_back_other = false;
    std::optional<std::string> copy{};
    std::optional<std::string> file_read_error{};
    std::optional<std::string> file_write_error{};
    bool snapshot = false;
    std::map<std::string, bool> opens{};
    std::string fresh = k_fresh;
    // the outcome
    std::optional<Resolved> reply{};
    // Compared only when `reply` is empty; a row without a reply expects a failure with exactly
    // this text.
    std::string error{};
    // Left out, this and copy_after expect no entry and no copy. A row whose stores should stay as
    // they were has to repeat their contents.
    std::optional<std::string> stored_after{};
    std::optional<std::string> copy_after{};
};

class DecisionTable : public ::testing::TestWithParam<Row> {};

TEST_P(DecisionTable, Resolves) {
    const Row& row = GetParam();
    FakeKeychain keychain;
    keychain.stored = row.stored;
    keychain.read_error = row.store_read_error;
    keychain.write_error = row.store_write_error;
    keychain.reads_back_other = row.reads_back_other;
    FakeFile file;
    file.copy = row.copy;
    file.read_error = row.file_read_error;
    file.write_error = row.file_write_error;
    FakeSnapshot snapshot;
    snapshot.present = row.snapshot;
    snapshot.opens = row.opens;

    // The fakes are local to each run, so what they hold afterwards comes from the row and this
    // one call.
    auto r = resolve_vault_password(keychain, file, snapshot, row.fresh);
    if (row.reply) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->password, row.reply->password);
        EXPECT_EQ(r->source, row.reply->source);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
    }
    // With reads_back_other a write leaves "other" in the fake, which says nothing about the
    // decision, so the entry is not compared. The file copy is checked in each row, failures
    // included.
    if (!keychain.reads_back_other) {
        EXPECT_EQ(keychain.stored, row.stored_after);
    }
    EXPECT_EQ(file.copy, row.copy_after);
}

// Builds the expected reply for a password served from the keychain; fl does the same for the
// file. The source text is compared as well as the password.
Resolved kc(std::string p) { return {std::move(p), "keychain"}; }
Resolved fl(std::string p) { return {std::move(p), "file"}; }
// The keychain's read error in the store_error rows. There a non-empty file copy is used as it is.
// Without one, an existing snapshot makes the call fail with "keychain-unreadable: " and this
// text, since a fresh password could not open that snapshot; with no snapshot the fresh password
// goes to the file.
const std::string E = "Cannot autolaunch D-Bus without X11 $DISPLAY";

// When keychain "K" and copy "F" differ, the snapshot decides. If it opens with K, or there is no
// snapshot, K is returned and the copy removed. If it opens only with F, F replaces K in the
// keychain and the copy goes; should the keychain refuse, F is served from the file and both stay.
// If the snapshot opens with neither or cannot tell, K is returned but F is kept, so neither
// password is lost. In the rows without a usable entry, the copy or fresh password is served from
// the file unless the keychain write reads back equal.
INSTANTIATE_TEST_SUITE_P(
    VaultPassword, DecisionTable,
    ::testing::Values(
        Row{.name = "file_unreadable_wins_over_a_stored_password", .stored = "K", .file_read_error = "quillmark-secret.json is not a JSON object",
            .error = "quillmark-secret.json is not a JSON object", .stored_after = "K"},
        Row{.name = "store_error_file_copy", .store_read_error = E, .copy = "F", .snapshot = true, .reply = fl("F"),
            .copy_after = "F"},
        Row{.name = "store_error_no_copy_snapshot", .store_read_error = E, .snapshot = true,
            .error = "keychain-unreadable: " + E},
        Row{.name = "store_error_empty_copy_counts_as_none", .store_read_error = E, .copy = "", .snapshot = true,
            .error = "keychain-unreadable: " + E, .copy_after = ""},
        Row{.name = "store_error_first_run", .store_read_error = E, .reply = fl(k_fresh), .copy_after = k_fresh},
        Row{.name = "store_error_fresh_15_bytes", .store_read_error = E, .fresh = k_fresh15,
            .error = "fresh vault password is too short"},
        Row{.name = "store_error_fresh_16_bytes", .store_read_error = E, .fresh = k_fresh16, .reply = fl(k_fresh16),
            .copy_after = k_fresh16},
        Row{.name = "store_error_file_write_fails", .store_read_error = E, .file_write_error = "cannot write quillmark-secret.json: No space left on device (os error 28)",
            .error = "cannot write quillmark-secret.json: No space left on device (os error 28)"},
        Row{.name = "stored_no_copy_fresh_ignored", .stored = "K", .fresh = k_fresh15, .reply = kc("K"),
            .stored_after = "K"},
        Row{.name = "stored_equal_copy_removed", .stored = "K", .copy = "K", .reply = kc("K"), .stored_after = "K"},
        Row{.name = "stored_other_copy_no_snapshot_is_stale", .stored = "K", .copy = "F", .reply = kc("K"),
            .stored_after = "K"},
        Row{.name = "stored_other_copy_snapshot_opens_with_stored", .stored = "K", .copy = "F", .snapshot = true,
            .opens = {{"K", true}, {"F", false}}, .reply = kc("K"), .stored_after = "K"},
        Row{.name = "stored_other_copy_snapshot_opens_with_copy", .stored = "K", .copy = "F", .snapshot = true,
            .opens = {{"K", false}, {"F", true}}, .reply = kc("F"), .stored_after = "F"},
        Row{.name = "stored_other_copy_snapshot_opens_with_copy_store_refuses", .stored = "K",
            .store_write_error = "Cannot create an item in a locked collection", .copy = "F", .snapshot = true,
            .opens = {{"K", false}, {"F", true}}, .reply = fl("F"), .stored_after = "K", .copy_after = "F"},
        Row{.name = "stored_other_copy_snapshot_cannot_tell", .stored = "K", .copy = "F", .snapshot = true,
            .reply = kc("K"), .stored_after = "K", .copy_after = "F"},
        Row{.name = "stored_other_copy_snapshot_opens_with_neither", .stored = "K", .copy = "F", .snapshot = true,
            .opens = {{"K", false}, {"F", false}}, .reply = kc("K"), .stored_after = "K", .copy_after = "F"},
        Row{.name = "no_entry_copy_moves_in", .copy = "F", .snapshot = true, .reply = kc("F"), .stored_after = "F"},
        Row{.name = "empty_entry_copy_moves_in", .stored = "", .copy = "F", .reply = kc("F"), .stored_after = "F"},
        Row{.name = "no_entry_copy_store_refuses", .store_write_error = "Cannot create an item in a locked collection",
            .copy = "F", .reply = fl("F"), .copy_after = "F"},
        Row{.name = "no_entry_copy_reads_back_other", .reads_back_other = true, .copy = "F", .reply = fl("F"),
            .copy_after = "F"},
        Row{.name = "first_run", .reply = kc(k_fresh), .stored_after = k_fresh},
        Row{.name = "first_run_fresh_15_bytes", .fresh = k_fresh15, .error = "fresh vault password is too short"},
        Row{.name = "first_run_store_refuses", .store_write_error = "no default collection", .reply = fl(k_fresh),
            .copy_after = k_fresh},
        Row{.name = "first_run_reads_back_other", .reads_back_other = true, .reply = fl(k_fresh),
            .copy_after = k_fresh}),
    [](const auto& info) { return info.param.name; });

// The expected values are 64 hex digits, 32 bytes, and include the empty password. If a change
// makes them differ, change the code back rather than the text here. In the last check "é" is the
// bytes c3 a9 in one form and 65 cc 81 in the other, so equal-looking input hashes differently.
TEST(VaultPasswordHash, IsSha256OfTheFixedSaltAndThePassword) {
    // Pinned: every snapshot's key depends on these values.
    EXPECT_EQ(to_hex(hash_vault_password("")), "020c1d5c68e768f5ac6bebd2d584339f9113e6c2549a59f7aff80f907d93376c");
    EXPECT_EQ(to_hex(hash_vault_password("correct horse battery staple")),
              "a7e3f0a28862e3054619ec7468ad222b75ac2a34994ba177b77c47e2e463f998");
    // No normalisation: composed and decomposed forms are different keys.
    EXPECT_NE(hash_vault_password("caf\xc3\xa9"), hash_vault_password("cafe\xcc\x81"));
}

// Takes each way the check can end, with a new fake each time so that no entry carries over: a
// matching read, a refused write, a write that succeeds but keeps "other", and a write whose read
// back fails. A successful write alone is not enough; callers keep the file copy when this returns
// false.
TEST(VaultPasswordStore, VerifiedOnlyWhenItReadsBackEqual) {
    FakeKeychain ok;
    EXPECT_TRUE(store_in_keychain_verified(ok, "pw"));
    FakeKeychain refuses;
    refuses.write_error = "locked";
    EXPECT_FALSE(store_in_keychain_verified(refuses, "pw"));
    FakeKeychain other;
    other.reads_back_other = true;
    EXPECT_FALSE(store_in_keychain_verified(other, "pw"));
    FakeKeychain unreadable;
    unreadable.read_error = "gone";
    EXPECT_FALSE(store_in_keychain_verified(unreadable, "pw"));
}

}  // namespace
}  // namespace quill::vault_password

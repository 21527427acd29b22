// Runs on a private session bus started by with_secret_service.sh; each
// suite belongs to one mode (QUILL_KEYRING_MODE): a real gnome-keyring
// Secret Service with an unlocked keyring, the same keyring locked, or a bus
// without a Secret Service.
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_harness.hpp"
#include "stronghold/snapshot.hpp"
#include "temp_folder.hpp"
#include "vault_password/secret_file.hpp"
#include "vault_password/secret_service_keychain.hpp"
#include "vault_password/vault_password.hpp"
#include "vault_password/vault_password_commands.hpp"
#include "vault_password/vault_snapshot_file.hpp"

namespace quill::vault_password {
namespace {

namespace fs = std::filesystem;

// 32 bytes long, so it passes the length check that turns down the 15-byte proposal in
// KeyringAbsent.
const std::string k_fresh = "fresh-0123456789abcdef0123456789";
// The service name the command itself uses for its entry. Entries under it live in the keyring on
// the bus rather than in a test's temporary folder, so a test that needs it empty has to clear it.
const std::string k_real_service = vault_keychain_service(k_vault_app_identifier);

// Tests for null first because getenv returns null when the variable is unset. When a fixture's
// SetUp calls this, a fatal failure here makes GoogleTest skip the test body, so a suite started
// in the wrong mode doesn't run its steps against the keyring.
void require_mode(std::string_view mode) {
    const char* m = std::getenv("QUILL_KEYRING_MODE");
    ASSERT_TRUE(m && mode == m) << "run this suite through with_secret_service.sh " << mode;
}

// The account is the same for each entry, so the service name alone keeps tests apart. Two calls
// with one name give two objects that look at the same stored entry.
SecretServiceKeychain keychain(std::string_view name) {
    return SecretServiceKeychain(std::string(name), std::string(k_vault_account));
}

// Locks every collection through the Secret Service's Lock method.
void lock_all_collections() {
    GError* error = nullptr;
    // The collections must be requested here: secret_service_get_collections returns null for a
    // service whose collections have not been loaded.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "no service");
    GList* collections = secret_service_get_collections(service);
    ASSERT_TRUE(collections);
    GList* locked = nullptr;
    const int n = secret_service_lock_sync(service, collections, nullptr, &locked, &error);
    // The call returns how many objects it locked, so a partial success shows up as a smaller
    // number than the list's length. The loop below then checks the state of each collection
    // separately.
    EXPECT_EQ(n, static_cast<int>(g_list_length(collections))) << (error ? error->message : "");
    for (GList* l = collections; l; l = l->next) EXPECT_TRUE(secret_collection_get_locked(SECRET_COLLECTION(l->data)));
    // Both lists own their nodes and a reference to each element, so each needs the full free. The
    // collections list must live until the loop above has finished with it.
    g_list_free_full(locked, g_object_unref);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    if (error) g_error_free(error);
}

// Gives each test its own root folder with a "data" folder inside, which holds both the secret
// file and the vault snapshot. The direct route (resolve) and the command route (command) work on
// the same folder, so a snapshot or secret file prepared here is seen by either.
class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_); }

    fs::path secret_path() const { return dir_ / k_secret_file_name; }
    fs::path snapshot_path() const { return dir_ / k_vault_snapshot_name; }

    // Builds the file and snapshot objects anew on each call, so two calls in one test share
    // nothing except the disk and the keychain passed in. That makes a second call stand for a
    // later run of the application.
    Result<Resolved> resolve(VaultKeychain& kc, std::string_view fresh = k_fresh) {
        SecretFile file(secret_path());
        VaultSnapshotFile snapshot(snapshot_path());
        return resolve_vault_password(kc, file, snapshot, fresh);
    }
    void put_secret(std::string_view text) { std::ofstream(secret_path(), std::ios::binary) << text; }
    // Returns no value when the file is missing, which keeps that apart from an empty file.
    // EXPECT_FALSE(secret_text()) therefore asserts that no file exists.
    std::optional<std::string> secret_text() {
        if (!fs::exists(secret_path())) return std::nullopt;
        std::ifstream in(secret_path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A vault snapshot that opens with `password` only.
    void seal_snapshot_with(std::string_view password) {
        shell::stronghold::VaultContents contents;
        // The subscript is there for its side effect: it inserts an empty "main" entry, so the
        // snapshot is written with one client in it.
        contents["main"];
        // The snapshot is keyed with the hash of the password, not with the password text.
        ASSERT_TRUE(shell::stronghold::write_snapshot_file(snapshot_path(), contents, hash_vault_password(password)));
    }
    // Runs the real command against root_, with an application and harness of its own per call.
    // Nothing is shared between calls through those objects, which lets the threaded test below
    // call this from several threads at once.
    commands::CommandResult command(std::string_view fresh) {
        shell::testing::HeadlessApp app(root_);
        quill::testing::CommandHarness harness(app);
        auto call = harness.call("vault_password_resolve", {{"fresh", fresh}});
        return commands::vault_password_resolve(call);
    }

    // Declaration order matters here: root_ refers to the path held by temp_, and dir_ is computed
    // from root_, so each must be initialized after the one before it.
    quill::testing::TempFolder temp_{"keyring"};
    const fs::path& root_ = temp_.path();
    fs::path dir_ = root_ / "data";
};

void expect_reply(const Result<Resolved>& r, std::string_view password, std::string_view source) {
    // Must be a fatal assertion, because the lines below dereference r, which holds no reply on an
    // error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->password, password);
    EXPECT_EQ(r->source, source);
}

// ----- a working credential store ------------------------------------------

class KeyringUnlocked : public KeyringTest {
protected:
    void SetUp() override {
        require_mode("unlocked");
        KeyringTest::SetUp();
    }
};

TEST_F(KeyringUnlocked, FirstRunStoresTheFreshPasswordAndWritesNoFile) {
    auto kc = keychain("test.first-run.vault");
    EXPECT_EQ(kc.get_password().value(), std::nullopt);
    expect_reply(resolve(kc), k_fresh, "keychain");
    EXPECT_EQ(kc.get_password().value(), k_fresh);
    EXPECT_FALSE(secret_text());
    // A later run keeps it, whatever it proposes.
    expect_reply(resolve(kc, "another-fresh-password-0123"), k_fresh, "keychain");
    // A stored password wins before the length of the proposal matters: these 5 bytes are accepted
    // here, while 15 bytes are refused in KeyringAbsent, where nothing is stored.
    expect_reply(resolve(kc, "short"), k_fresh, "keychain");
}

TEST_F(KeyringUnlocked, FileCopyMovesIntoTheStoreAndLeavesTheFile) {
    struct Case {
        std::string file, after;  // after: "" means the file is gone
    } cases[] = {{R"({"vault_pw":"from-the-file-0123456"})", ""},
                 {R"({"other":1,"vault_pw":"from-the-file-0123456"})", R"({"other":1})"}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a service name of its own. With a shared name, the password moved in by
        // the first case would already be stored when the second case starts.
        auto kc = keychain("test.move-in-" + std::to_string(n++) + ".vault");
        put_secret(c.file);
        expect_reply(resolve(kc), "from-the-file-0123456", "keychain");
        EXPECT_EQ(kc.get_password().value(), "from-the-file-0123456");
        // A missing file is read as "" here, which is how the first case expects it. In the second
        // case only the password member goes, and the file stays for the sake of "other".
        EXPECT_EQ(secret_text().value_or(""), c.after);
    }
}

TEST_F(KeyringUnlocked, CopiesBesideAStoredPasswordAreRemovedUnlessTheVaultNeedsThem) {
    auto kc = keychain("test.two-copies.vault");
    // The three steps below share this entry and depend on their order. The snapshot is sealed
    // only in the last one, since a vault present earlier would change what the second step tests.
    ASSERT_TRUE(kc.set_password("stored-password-0123"));

    put_secret(R"({"vault_pw":"stored-password-0123"})");
    expect_reply(resolve(kc), "stored-password-0123", "keychain");
    EXPECT_FALSE(secret_text());

    // An old password with no vault made with it: nothing needs it.
    put_secret(R"({"vault_pw":"old-password-0123456"})");
    expect_reply(resolve(kc), "stored-password-0123", "keychain");
    EXPECT_FALSE(secret_text());

    // The vault was made with the file's password while the store was out of
    // reach: that one is the vault's, and moves into the store.
    put_secret(R"({"vault_pw":"vault-password-012345"})");
    seal_snapshot_with("vault-password-012345");
    expect_reply(resolve(kc), "vault-password-012345", "keychain");
    EXPECT_EQ(kc.get_password().value(), "vault-password-012345");
    EXPECT_FALSE(secret_text());
}

TEST_F(KeyringUnlocked, CommandResolvesOncePerStoreEvenWhenCalledTogether) {
    ASSERT_TRUE(keychain(k_real_service).clear_password());
    std::vector<std::string> passwords(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // Each thread proposes a different password, so if two calls each kept their own
            // proposal, the comparison after the join would show it.
            auto r = command("fresh-from-thread-" + std::to_string(i) + "-0123456789");
            // Each thread writes only its own element, and the vector isn't resized while they
            // run, so no lock is needed. A failed call leaves its element empty.
            if (r) passwords[i] = std::get<json::Json>(r->value).dump();
        });
    for (auto& t : threads) t.join();
    for (const auto& p : passwords) EXPECT_EQ(p, passwords[0]);
    auto body = json::Json::parse(passwords[0]);
    EXPECT_EQ(body["source"], "keychain");
    EXPECT_EQ(keychain(k_real_service).get_password().value(), body["password"].get<std::string>());
    EXPECT_FALSE(fs::exists(root_ / "data" / k_secret_file_name));
    // Members in their order.
    EXPECT_TRUE(passwords[0].starts_with(R"({"password":)"));

    auto missing = command("");
    ASSERT_TRUE(missing);  // a stored password ignores the fresh one
    shell::testing::HeadlessApp app(root_);
    quill::testing::CommandHarness harness(app);
    // The store still holds a password at this point, and yet leaving out the key is an error,
    // while the empty string above was accepted. The argument has to be present even when its
    // value goes unused.
    auto call = harness.call("vault_password_resolve", json::Json::object());
    auto no_fresh = commands::vault_password_resolve(call);
    ASSERT_FALSE(no_fresh);
    EXPECT_EQ(no_fresh.error(), "invalid args `fresh` for command `vault_password_resolve`: command "
                                "vault_password_resolve missing required key fresh");
    // Removes the entry from the shared keyring, which outlives this test's folder.
    ASSERT_TRUE(keychain(k_real_service).clear_password());
}

// ----- a locked credential store -------------------------------------------

const char* const k_locked_services[] = {"test.locked-a.vault", "test.locked-b.vault", "test.locked-c.vault",
                                         "test.locked-d.vault"};

// Runs first, in a process of its own: stores the entries and locks the
// keyring, as a desktop session does when it locks the screen.
TEST(KeyringLockSetup, StoreThenLock) {
    require_mode("locked");
    for (auto name : k_locked_services) ASSERT_TRUE(keychain(name).set_password("stored-password-0123"));
    // The command test in the locked suite reads this service and can't choose another, so its
    // entry has to be stored before the lock as well.
    ASSERT_TRUE(keychain(k_real_service).set_password("stored-password-0123"));
    lock_all_collections();
    // This process still holds the entry's unlocked state from before the
    // lock; the secret can no longer be loaded all the same.
    auto r = keychain(k_locked_services[0]).get_password();
    ASSERT_FALSE(r) << "a locked keyring read as " << (r->has_value() ? "a password" : "no entry");
}

// The suites below run in a second process, which finds the keyring locked.
class KeyringLocked : public KeyringTest {
protected:
    void SetUp() override {
        require_mode("locked");
        KeyringTest::SetUp();
    }
};

TEST_F(KeyringLocked, ALockedEntryIsUnreadableNotMissing) {
    auto r = keychain("test.locked-a.vault").get_password();
    // The message is evaluated only when the assertion fails, that is, when r does hold a result,
    // so r-> is valid there. It tells apart the two wrong outcomes: a password, or no entry.
    ASSERT_FALSE(r) << "a locked keyring read as " << (r->has_value() ? "a password" : "no entry");
    EXPECT_NE(r.error().find("locked"), std::string::npos) << r.error();
}

TEST_F(KeyringLocked, UnreadableStoreWithAVaultAndNoCopyIsAnError) {
    auto kc = keychain("test.locked-b.vault");
    // The existing vault is what turns this into an error. A fresh password could not open it, so
    // none is handed out and no file is written, unlike the case without a vault below.
    seal_snapshot_with("stored-password-0123");
    auto r = resolve(kc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keychain-unreadable: the keyring that holds the vault password is locked");
    EXPECT_FALSE(secret_text());
}

TEST_F(KeyringLocked, UnreadableStoreUsesOrMakesTheFileCopy) {
    auto kc = keychain("test.locked-c.vault");
    put_secret(R"({"vault_pw":"file-password-012345"})");
    expect_reply(resolve(kc), "file-password-012345", "file");
    EXPECT_EQ(secret_text(), R"({"vault_pw":"file-password-012345"})");

    // Moves on to the second half: with no file, no vault and an unreadable entry, the fresh
    // password is written to the file and used. It takes another service so that the first half
    // can't affect it.
    fs::remove(secret_path());
    auto d = keychain("test.locked-d.vault");
    expect_reply(resolve(d), k_fresh, "file");
    EXPECT_EQ(secret_text(), R"({"vault_pw":")" + k_fresh + R"("})");
}

TEST_F(KeyringLocked, NoEntryAndAStoreThatRefusesFallsBackToTheFile) {
    auto kc = keychain("test.locked-never-stored.vault");
    // Looking up a service that was never stored succeeds with no value even under the lock,
    // unlike the entries stored by KeyringLockSetup, which give an error.
    EXPECT_EQ(kc.get_password().value(), std::nullopt);
    expect_reply(resolve(kc), k_fresh, "file");
    struct stat st {};
    ASSERT_EQ(::stat(secret_path().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyringLocked, CommandTellsTheUnreadableStoreApart) {
    seal_snapshot_with("stored-password-0123");
    auto r = command(k_fresh);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("keychain-unreadable: ")) << r.error();
    EXPECT_FALSE(secret_text());
}

// ----- no credential store on the bus --------------------------------------

class KeyringAbsent : public KeyringTest {
protected:
    void SetUp() override {
        require_mode("absent");
        KeyringTest::SetUp();
    }
};

TEST_F(KeyringAbsent, FirstRunWritesTheFileAndLaterRunsReadIt) {
    auto kc = keychain(k_real_service);
    // Without a service on the bus the lookup is an error, not an empty result, so resolving takes
    // the same route as for an unreadable entry.
    ASSERT_FALSE(kc.get_password());
    // 15 bytes, one character for each: too short to become a new password. The refusal comes
    // before anything is written, as the check for a missing file shows.
    auto short_fresh = resolve(kc, "fifteen-bytes!!");
    ASSERT_FALSE(short_fresh);
    EXPECT_EQ(short_fresh.error(), "fresh vault password is too short");
    EXPECT_FALSE(secret_text());

    expect_reply(resolve(kc), k_fresh, "file");
    EXPECT_EQ(secret_text(), R"({"vault_pw":")" + k_fresh + R"("})");
    struct stat st {};
    ASSERT_EQ(::stat(secret_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file now plays the part of the store: its copy is returned and the new proposal is
    // ignored.
    expect_reply(resolve(kc, "another-fresh-password-0123"), k_fresh, "file");
}

TEST_F(KeyringAbsent, VaultWithoutAnyCopyIsUnreadable) {
    seal_snapshot_with("lost-password-0123456");
    auto kc = keychain(k_real_service);
    auto r = resolve(kc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("keychain-unreadable: ")) << r.error();
    // The prefix alone would satisfy the check above, so this makes sure that a cause follows it.
    EXPECT_GT(r.error().size(), std::string("keychain-unreadable: ").size());

    auto via_command = command(k_fresh);
    ASSERT_FALSE(via_command);
    // The command passes the resolver's message on unchanged, so a caller can rely on the prefix
    // by either route.
    EXPECT_EQ(via_command.error(), r.error());
    EXPECT_FALSE(secret_text());
}

}  // namespace
}  // namespace quill::vault_password

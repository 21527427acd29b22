/*
 * Drives the vault store through its whole life on a real file in a temporary folder: initialize,
 * create or load a client, change records, save, then reopen with a fresh store. Some tests call
 * the store's methods directly, others go through the plugin commands with JSON arguments, which
 * also checks argument decoding and error texts. The fixture holds the one allowed path and a
 * clock moved by hand, so expiry needs no waiting. Changes reach the file only on save, and the
 * tests for refused files compare its bytes to show that a failed open leaves it as it was.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "stronghold/snapshot.hpp"
#include "stronghold/stronghold_commands.hpp"
#include "stronghold/vault_store.hpp"
#include "temp_folder.hpp"

namespace shell::stronghold {
namespace {

namespace fs = std::filesystem;
using quill::json::Json;

// A stand-in for the application's password hash: any 32-byte function of
// the password will do for the store.
PasswordHash test_hash(std::string_view password) {
    // Unkeyed BLAKE2b with the output length set to the size of PasswordHash. It is deterministic,
    // which reopening depends on: the same password has to give the same hash in every store.
    PasswordHash out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(password.data()),
                       password.size(), nullptr, 0);
    return out;
}

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened reads
// as an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line opens it. Truncating lets a shorter case replace a longer one completely.
void write_all(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// GoogleTest builds a new fixture for each test, so folder, snapshot and clock start afresh and no
// test sees another's file.
class VaultStoreTest : public ::testing::Test {
protected:

    // Each call makes a separate store on the same path, which is how the tests play a restart of
    // the application. The clock callback reads the fixture's field at each call, so moving
    // `clock_ms_` also affects stores already made; they must not outlive the fixture.
    VaultStore store() {
        return VaultStore(VaultOptions{path_, test_hash, [this] { return clock_ms_; }});
    }

    // Runs a plugin command by name, as the shell's router would, on the
    // arguments as the page's JSON text arrives.
    PluginReply call(VaultStore& vault, std::string_view command, const Json& args) {
        const PluginCommand* c = find_plugin_command(command);
        if (!c) return quill::fail("no such command");
        // Writing the arguments out and parsing them again gives the command values as they come
        // from text, not as the test's C++ types built them. The byte vector `every_byte`, for
        // one, arrives as a plain array of numbers.
        return c->run(vault, Json::parse(args.dump()));
    }

    // A vault with two clients saved under `password`.
    void make_snapshot(std::string_view password) {
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        auto vault = store();
        ASSERT_TRUE(vault.initialize(path_, password));
        ASSERT_TRUE(vault.create_client(path_, "main"));
        // The length of 2 keeps the leading zero byte. Client ids are byte strings, and this one
        // is neither printable nor valid UTF-8.
        ASSERT_TRUE(vault.create_client(path_, std::string("\x00\xff", 2)));
        ASSERT_TRUE(vault.save_record(path_, "main", "hub-token", std::vector<std::uint8_t>{1, 2, 3}, std::nullopt));
        ASSERT_TRUE(vault.save(path_));
    }

    // Members are initialised in the order they are declared: `dir_` needs the folder and `path_`
    // needs `dir_`, so these three must stay in this order.
    quill::testing::TempFolder temp_{"vault-store"};
    const fs::path& dir_ = temp_.path();
    std::string path_ = (dir_ / "quillmark-vault.hold").string();
    // Milliseconds, advanced only by the tests.
    std::uint64_t clock_ms_ = 1'000'000;
};

TEST_F(VaultStoreTest, RecordsSurviveSaveAndReopen) {
    // All 256 byte values, so that a value lost or changed on the way through JSON or the file
    // would show.
    std::vector<std::uint8_t> every_byte(256);
    for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<std::uint8_t>(i);
    {
        auto vault = store();
        ASSERT_TRUE(call(vault, "initialize", {{"snapshotPath", path_}, {"password", "pw-0123456789abcdef"}}));
        // 113 and 109 are the letters "qm". The client is created as an array of bytes and used
        // below as a string, so both forms must name the same client.
        ASSERT_TRUE(call(vault, "create_client", {{"snapshotPath", path_}, {"client", Json::array({113, 109})}}));
        ASSERT_TRUE(call(vault, "save_store_record",
                         {{"snapshotPath", path_}, {"client", "qm"}, {"key", "all"}, {"value", every_byte}}));
        // An empty value is still a record: it has to come back as an empty array, where a missing
        // key gives null.
        ASSERT_TRUE(call(vault, "save_store_record",
                         {{"snapshotPath", path_}, {"client", "qm"}, {"key", "empty"}, {"value", Json::array()}}));
        ASSERT_TRUE(call(vault, "save", {{"snapshotPath", path_}}));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The records are not in the file in the clear.
    const std::string file = read_all(path_);
    EXPECT_EQ(file.find("all"), std::string::npos);

    // The first store went out of scope with the block above, so what this one finds can only come
    // from the file.
    auto vault = store();
    ASSERT_TRUE(call(vault, "initialize", {{"snapshotPath", path_}, {"password", "pw-0123456789abcdef"}}));
    ASSERT_TRUE(call(vault, "load_client", {{"snapshotPath", path_}, {"client", "qm"}}));
    auto all = call(vault, "get_store_record", {{"snapshotPath", path_}, {"client", "qm"}, {"key", "all"}});
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, Json(every_byte));
    auto empty = call(vault, "get_store_record", {{"snapshotPath", path_}, {"client", "qm"}, {"key", "empty"}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Json::array());
    // Asking for a key that is not there succeeds with null; it is not an error.
    auto none = call(vault, "get_store_record", {{"snapshotPath", path_}, {"client", "qm"}, {"key", "other"}});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
    // Removing hands back the value it removed, and the lookup after it finds null.
    auto removed = call(vault, "remove_store_record", {{"snapshotPath", path_}, {"client", "qm"}, {"key", "all"}});
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, Json(every_byte));
    auto gone = call(vault, "get_store_record", {{"snapshotPath", path_}, {"client", "qm"}, {"key", "all"}});
    EXPECT_TRUE(gone->is_null());
}

TEST_F(VaultStoreTest, WrongPasswordIsRefusedAndTheFileKept) {
    make_snapshot("right-password-123");
    const std::string before = read_all(path_);
    auto vault = store();
    // The file already exists, so initialize has to open it with this password rather than start
    // an empty vault.
    auto wrong = vault.initialize(path_, "wrong-password-123");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "vault snapshot cannot be opened: wrong password, or the file was altered");
    EXPECT_EQ(read_all(path_), before);
    // Nothing is open, so nothing can be saved over the snapshot.
    auto save = vault.save(path_);
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error(), "the vault is not initialized");
    EXPECT_EQ(read_all(path_), before);
    // The refused attempt leaves the store usable: the same object opens with the right password.
    ASSERT_TRUE(vault.initialize(path_, "right-password-123"));
    auto token = vault.get_record(path_, "main", "hub-token");
    // Two layers are checked: the outer result says the call worked, the inner optional that the
    // record exists.
    ASSERT_TRUE(token && *token);
    EXPECT_EQ(**token, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(VaultStoreTest, TruncatedOrAlteredSnapshotsAreRefusedWithoutLosingTheFile) {
    make_snapshot("pw-for-damage-tests");
    const std::string good = read_all(path_);
    // 8 bytes of magic, 16 of salt, 24 of nonce and 8 of length. A file of only these 56 bytes is
    // below the 72 that header and tag need, so it counts as an unknown format and not as
    // truncated.
    const std::size_t header = 56;
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    std::vector<Case> cases = {
        {"empty", "", "vault snapshot is not in a known format"},
        {"half a header", good.substr(0, 30), "vault snapshot is not in a known format"},
        {"header only", good.substr(0, header), "vault snapshot is not in a known format"},
        {"last byte cut", good.substr(0, good.size() - 1), "vault snapshot is truncated"},
        {"one byte more", good + "x", "vault snapshot has bytes after its end"},
        {"other magic", "QMVAULT\x02" + good.substr(8), "vault snapshot is not in a known format"},
    };
    const std::string altered = "vault snapshot cannot be opened: wrong password, or the file was altered";
    // One bit in each protected part: 8 is the first salt byte, 30 lies in the nonce (24 to 47),
    // 56 is the first encrypted byte and the last one belongs to the tag. None of these changes a
    // length, so each gets as far as the tag check and gives the same message.
    for (std::size_t at : {std::size_t{8}, std::size_t{30}, header, good.size() - 1}) {
        std::string b = good;
        b[at] = static_cast<char>(b[at] ^ 0x01);
        cases.push_back({"bit flipped at " + std::to_string(at), b, altered});
    }
    {
        // A length that claims less: the tag no longer sits where it says.
        std::string b = good;
        // Byte 48 is the lowest byte of the little-endian length. The body is 54 bytes here, so
        // the header now says 53 and one byte is left over. The seal covers the header too, so
        // this message appears only if lengths are compared before the tag is checked.
        b[48] = static_cast<char>(b[48] - 1);
        cases.push_back({"length one short", b, "vault snapshot has bytes after its end"});
    }
    for (const auto& c : cases) {
        write_all(path_, c.bytes);
        // A new store for each case, so no vault opened earlier can hide a refusal.
        auto vault = store();
        auto opened = vault.initialize(path_, "pw-for-damage-tests");
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.error) << c.name;
        EXPECT_EQ(read_all(path_), c.bytes) << c.name;
    }
    // With the original bytes back the same password opens the vault, so the refusals above came
    // from the changes alone.
    write_all(path_, good);
    auto vault = store();
    EXPECT_TRUE(vault.initialize(path_, "pw-for-damage-tests"));
}

TEST_F(VaultStoreTest, SealedRecordsThatDoNotParseAreDamaged) {
    // A sealed body whose client count promises more than it holds.
    VaultContents one;
    one["c"]["k"].value = SecureBytes::copy_of(std::string_view("v"));
    const auto hash = test_hash("pw-body");
    const std::string good = seal_snapshot(one, hash);
    auto opened = open_snapshot(good, hash);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->at("c").at("k").value.size(), 1u);

    // Re-seal a body with a wrong count, the same way the format does.
    std::string file = good;
    // Both pointers look into `file`'s own buffer. They stay valid because the string is only
    // overwritten in place from here on, never resized.
    const auto* salt = reinterpret_cast<const unsigned char*>(file.data() + 8);
    const auto* nonce = salt + 16;
    unsigned char key[32];
    const char personal[17] = "quillmark-vault1";
    crypto_generichash_blake2b_salt_personal(key, 32, nullptr, 0, hash.data(), 32, salt,
                                             reinterpret_cast<const unsigned char*>(personal));
    // What remains after the 56-byte header and the 16-byte tag.
    std::vector<unsigned char> body(file.size() - 56 - 16);
    unsigned long long n = 0;
    // Zero means the tag matched, which also proves that the key derived here and the offsets used
    // agree with seal_snapshot.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(body.data(), &n, nullptr,
                                                         reinterpret_cast<const unsigned char*>(file.data() + 56),
                                                         file.size() - 56, reinterpret_cast<const unsigned char*>(file.data()),
                                                         56, nonce, key),
              0);
    // The lowest byte of the little-endian client count, changed from 1 to 2. The body keeps its
    // size, so the header's length stays true.
    body[0] = 2;  // two clients, one present
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(file.data() + 56), &n, body.data(),
                                               body.size(), reinterpret_cast<const unsigned char*>(file.data()), 56,
                                               nullptr, nonce, key);
    auto damaged = open_snapshot(file, hash);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "vault snapshot is damaged");
    // This checks the seal alone, so it still says yes where open_snapshot refuses the records
    // inside.
    EXPECT_EQ(snapshot_opens_with(file, hash), true);
}

TEST_F(VaultStoreTest, OnlyTheApplicationsSnapshotPathIsServed) {
    auto vault = store();
    // In turn: a sibling file, the right name without its folder, a path that climbs out of the
    // folder to a file of the same name, and an unrelated system file.
    for (std::string other : {(dir_ / "other.hold").string(), std::string("quillmark-vault.hold"),
                              (dir_ / "sub" / ".." / ".." / "quillmark-vault.hold").string(), std::string("/etc/passwd")}) {
        auto r = call(vault, "initialize", {{"snapshotPath", other}, {"password", "pw"}});
        ASSERT_FALSE(r) << other;
        EXPECT_TRUE(r.error().starts_with("snapshot path is not the application's vault")) << r.error();
    }
    // The same file spelled with a "." step is accepted, so paths are compared by where they lead
    // and not letter by letter.
    ASSERT_TRUE(call(vault, "initialize", {{"snapshotPath", (dir_ / "." / "quillmark-vault.hold").string()},
                                           {"password", "pw"}}));
    ASSERT_TRUE(call(vault, "create_client", {{"snapshotPath", path_}, {"client", "c"}}));
    // The path is checked on each command: a vault that is already open cannot be saved somewhere
    // else.
    auto elsewhere = call(vault, "save", {{"snapshotPath", (dir_ / "x.hold").string()}});
    ASSERT_FALSE(elsewhere);
    EXPECT_FALSE(fs::exists(dir_ / "x.hold"));
}

TEST_F(VaultStoreTest, ClientsMustExistAndCreatingOneTwiceKeepsItsRecords) {
    auto vault = store();
    EXPECT_EQ(vault.create_client(path_, "c").error(), "the vault is not initialized");
    ASSERT_TRUE(vault.initialize(path_, "pw"));
    // Initializing creates no clients. Loading, reading and writing all need one made first, and a
    // write does not create it on the way.
    EXPECT_EQ(vault.load_client(path_, "c").error(), "client not found");
    EXPECT_EQ(vault.get_record(path_, "c", "k").error(), "client not found");
    EXPECT_EQ(vault.save_record(path_, "c", "k", std::vector<std::uint8_t>{1}, std::nullopt).error(), "client not found");
    ASSERT_TRUE(vault.create_client(path_, "c"));
    ASSERT_TRUE(vault.save_record(path_, "c", "k", std::vector<std::uint8_t>{1}, std::nullopt));
    // Creating an existing client succeeds and must not replace it with an empty one; the record
    // read below proves that.
    ASSERT_TRUE(vault.create_client(path_, "c"));
    EXPECT_TRUE(vault.load_client(path_, "c"));
    EXPECT_EQ(vault.get_record(path_, "c", "k")->value(), std::vector<std::uint8_t>{1});
}

TEST_F(VaultStoreTest, InitializingAgainKeepsUnsavedRecordsUnlessThePasswordChanges) {
    auto vault = store();
    ASSERT_TRUE(vault.initialize(path_, "first"));
    ASSERT_TRUE(vault.create_client(path_, "c"));
    ASSERT_TRUE(vault.save_record(path_, "c", "k", std::vector<std::uint8_t>{5}, std::nullopt));
    // Nothing has been saved yet, so there is no file to read the record back from. If this call
    // started over, the record would be gone.
    ASSERT_TRUE(vault.initialize(path_, "first"));
    EXPECT_TRUE(vault.get_record(path_, "c", "k")->has_value());
    // Puts a snapshot on disk for the next password to be tried against.
    ASSERT_TRUE(vault.save(path_));

    // Another password does not open the saved snapshot: the open vault stays.
    EXPECT_FALSE(vault.initialize(path_, "second"));
    EXPECT_TRUE(vault.get_record(path_, "c", "k")->has_value());
}

TEST_F(VaultStoreTest, RecordsExpireAfterTheirLifetime) {
    auto vault = store();
    ASSERT_TRUE(call(vault, "initialize", {{"snapshotPath", path_}, {"password", "pw"}}));
    ASSERT_TRUE(call(vault, "create_client", {{"snapshotPath", path_}, {"client", "c"}}));
    // 2 seconds and 500,000,000 nanoseconds make 2500 ms. Saved at 1,000,000, the record ends at
    // 1,002,500. The record "long" has no lifetime and stays.
    ASSERT_TRUE(call(vault, "save_store_record",
                     {{"snapshotPath", path_},
                      {"client", "c"},
                      {"key", "short"},
                      {"value", {1}},
                      {"lifetime", {{"secs", 2}, {"nanos", 500'000'000}}}}));
    ASSERT_TRUE(call(vault, "save_store_record", {{"snapshotPath", path_}, {"client", "c"}, {"key", "long"}, {"value", {2}}}));
    // At 1,002,499 the record is still there; one millisecond later, exactly at its end, it is
    // gone.
    clock_ms_ += 2499;
    EXPECT_EQ(*call(vault, "get_store_record", {{"snapshotPath", path_}, {"client", "c"}, {"key", "short"}}), Json({1}));
    clock_ms_ += 1;
    EXPECT_TRUE(call(vault, "get_store_record", {{"snapshotPath", path_}, {"client", "c"}, {"key", "short"}})->is_null());
    ASSERT_TRUE(call(vault, "save", {{"snapshotPath", path_}}));

    // Opens the file without a store, whose own expiry check would hide an expired record. This
    // shows that saving left it out.
    auto file = read_snapshot_file(path_);
    ASSERT_TRUE(file && *file);
    auto contents = open_snapshot(**file, test_hash("pw"));
    ASSERT_TRUE(contents);
    EXPECT_FALSE(contents->at("c").contains("short"));
    EXPECT_TRUE(contents->at("c").contains("long"));
}

TEST_F(VaultStoreTest, ArgumentErrorsUseTheDispatcherTexts) {
    // The vault is never initialized in this test, yet the errors expected are about arguments:
    // they are checked before the vault's state.
    auto vault = store();
    struct Case {
        std::string command;
        Json args;
        std::string error;
    } cases[] = {
        {"initialize", {{"snapshotPath", path_}},
         "invalid args `password` for command `initialize`: command initialize missing required key password"},
        {"initialize", {{"snapshotPath", 5}, {"password", "x"}},
         "invalid args `snapshotPath` for command `initialize`: invalid type: integer `5`, expected a string"},
        {"create_client", {{"snapshotPath", path_}, {"client", {1, 256}}},
         "invalid args `client` for command `create_client`: invalid value: integer `256`, expected u8"},
        {"save_store_record", {{"snapshotPath", path_}, {"client", "c"}, {"key", "k"}, {"value", "text"}},
         "invalid args `value` for command `save_store_record`: invalid type: string \"text\", expected a sequence"},
        {"save_store_record",
         {{"snapshotPath", path_}, {"client", "c"}, {"key", "k"}, {"value", {1}}, {"lifetime", {{"secs", -1}}}},
         "invalid args `lifetime` for command `save_store_record`: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = call(vault, c.command, c.args);
        ASSERT_FALSE(r) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    std::vector<std::string> names;
    for (const auto& c : plugin_commands()) names.emplace_back(c.name);
    // Compares the complete list in its order, so adding, removing or moving a command has to be
    // matched here.
    EXPECT_EQ(names, (std::vector<std::string>{"create_client", "get_store_record", "initialize", "load_client",
                                               "remove_store_record", "save", "save_store_record"}));
    EXPECT_EQ(find_plugin_command("execute_procedure"), nullptr);
    EXPECT_EQ(find_plugin_command("destroy"), nullptr);
}

TEST(SecureBytes, HoldsAndComparesItsBytes) {
    auto a = SecureBytes::copy_of(std::string_view("secret"));
    EXPECT_EQ(a.size(), 6u);
    // Equal bytes match; a different last byte or a shorter prefix does not, so both length and
    // content count.
    EXPECT_TRUE(a.equals(std::span(reinterpret_cast<const std::uint8_t*>("secret"), 6)));
    EXPECT_FALSE(a.equals(std::span(reinterpret_cast<const std::uint8_t*>("secreT"), 6)));
    EXPECT_FALSE(a.equals(std::span(reinterpret_cast<const std::uint8_t*>("secre"), 5)));
    SecureBytes b = std::move(a);
    EXPECT_EQ(b.size(), 6u);
    // Moving takes the bytes out of the source and leaves it empty, so only one object holds them.
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(SecureBytes(0).empty());
}

}  // namespace
}  // namespace shell::stronghold

// Minisign verification against signatures made here with libsodium and by
// the minisign program itself, in both forms.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "minisign_writer.hpp"
#include "shell/plugins/updater/minisign.hpp"
#include "temp_folder.hpp"

extern char** environ;

namespace {
namespace ms = shell::plugins::minisign;
namespace fs = std::filesystem;
using quill::testing::TestKey;

std::string bytes_for(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ms::PublicKey key_of(const TestKey& k) {
    auto key = ms::parse_public_key(k.public_file());
    EXPECT_TRUE(key) << key.error();
    return *key;
}

quill::Status verify_text(const ms::PublicKey& key, std::string_view signature, std::string_view message) {
    auto sig = ms::parse_signature(signature);
    if (!sig) return quill::fail(sig.error());
    return ms::verify(key, *sig, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
}

// Flips one bit of the Base64 line `line` (0-based) at its decoded byte `at`.
std::string flip_in_line(const std::string& file, int line, std::size_t at) {
    std::vector<std::string> lines;
    std::stringstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    auto bytes = quill::decode_base64(lines[line]);
    (*bytes)[at] ^= 0x01;
    lines[line] = quill::encode_base64(std::span<const std::uint8_t>(*bytes));
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

TEST(Minisign, SignatureTable) {
    const TestKey key = TestKey::generate();
    const TestKey other = TestKey::generate();
    TestKey same_id_other_key = TestKey::generate();
    same_id_other_key.key_id = key.key_id;
    const std::string message = bytes_for(70'000, 1);
    const ms::PublicKey pk = key_of(key);

    struct Case {
        std::string name;
        std::string signature;
        std::string message;
        std::string error;  // empty: verifies
    };
    std::vector<Case> cases;
    for (bool pre : {false, true}) {
        const std::string form = pre ? "pre-hashed " : "legacy ";
        const std::string good = key.sign(message, pre);
        std::string flipped_file = message;
        flipped_file[4321] ^= 0x20;
        std::string flipped_comment = good;
        flipped_comment[flipped_comment.find("file:package") + 2] ^= 0x01;
        cases.push_back({form + "good", good, message, ""});
        cases.push_back({form + "other key id", other.sign(message, pre), message, "another key"});
        cases.push_back({form + "other key, same id", same_id_other_key.sign(message, pre), message, "does not verify"});
        cases.push_back({form + "flipped byte in file", good, flipped_file, "does not verify against the file"});
        cases.push_back({form + "flipped byte in comment", flipped_comment, message, "trusted comment"});
        cases.push_back({form + "flipped byte in signature", flip_in_line(good, 1, 30), message, "trusted comment"});
        cases.push_back({form + "flipped byte in comment signature", flip_in_line(good, 3, 5), message,
                         "trusted comment"});
        cases.push_back({form + "truncated file", good, message.substr(0, message.size() - 1),
                         "does not verify against the file"});
        cases.push_back({form + "swapped file", good, bytes_for(70'000, 2), "does not verify against the file"});
        cases.push_back({form + "truncated signature", good.substr(0, good.size() / 2), message, "not a minisign"});
        cases.push_back({form + "whole file in Base64", quill::encode_base64(good), message, ""});
    }
    cases.push_back({"empty message", key.sign("", true), "", ""});
    cases.push_back({"not a signature", "hello", message, "Base64"});

    for (const Case& c : cases) {
        auto result = verify_text(pk, c.signature, c.message);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.name << " verified";
            EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
        }
    }
}

TEST(Minisign, FilesVerifyInBothFormsAndTheKeyIdReadsAsMinisignPrintsIt) {
    quill::testing::TempFolder dir;
    const TestKey key = TestKey::generate();
    const std::string message = bytes_for(3 << 20, 3);  // several read blocks
    write(dir.path() / "package", message);
    for (bool pre : {false, true}) {
        auto sig = ms::parse_signature(key.sign(message, pre));
        ASSERT_TRUE(sig);
        EXPECT_EQ(sig->prehashed, pre);
        EXPECT_TRUE(ms::verify_file(key_of(key), *sig, dir.path() / "package"));
        write(dir.path() / "short", message.substr(0, message.size() - 10));
        EXPECT_FALSE(ms::verify_file(key_of(key), *sig, dir.path() / "short"));
    }
    auto missing = ms::verify_file(key_of(key), *ms::parse_signature(key.sign("x", true)), dir.path() / "gone");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot read"), std::string::npos);
    ms::KeyId id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(ms::key_id_text(id), "EFCDAB8967452301");
    EXPECT_EQ(ms::key_id_text({0x20, 0xfc, 0x10, 0x74, 0x6c, 0x32, 0x4f, 0x00}), "4F326C7410FC20");
}

// The outside check: keys and signatures of the minisign program verify
// here, and what the test writer signs verifies with the program.
TEST(Minisign, AgreesWithTheMinisignProgram) {
    quill::testing::TempFolder dir;
    const fs::path pub = dir.path() / "key.pub", sec = dir.path() / "key.sec", file = dir.path() / "package";
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0) << "minisign -G failed";
    const std::string message = bytes_for(200'000, 4);
    write(file, message);
    auto key = ms::parse_public_key(read(pub));
    ASSERT_TRUE(key) << key.error();
    // The id in the key file's comment is the one we print.
    EXPECT_NE(read(pub).find(ms::key_id_text(key->key_id)), std::string::npos) << read(pub) << " " << ms::key_id_text(key->key_id);
    auto from_config = ms::parse_public_key_base64(quill::encode_base64(read(pub)));
    ASSERT_TRUE(from_config);
    EXPECT_EQ(from_config->key, key->key);

    for (bool legacy : {false, true}) {
        const fs::path sig_file = dir.path() / (legacy ? "legacy.minisig" : "hashed.minisig");
        std::vector<std::string> argv{"minisign", "-S", "-s", sec.string(), "-x", sig_file.string(), "-t",
                                      "release 9.9.9", "-m", file.string()};
        if (legacy) argv.insert(argv.begin() + 2, "-l");
        ASSERT_EQ(run(argv), 0) << "minisign -S failed";
        auto sig = ms::parse_signature(read(sig_file));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "release 9.9.9");
        EXPECT_TRUE(ms::verify_file(*key, *sig, file)) << (legacy ? "legacy" : "pre-hashed");
        std::string changed = message;
        changed[99'999] ^= 1;
        write(dir.path() / "changed", changed);
        EXPECT_FALSE(ms::verify_file(*key, *sig, dir.path() / "changed"));
    }

    const TestKey ours = TestKey::generate();
    write(dir.path() / "ours.pub", ours.public_file());
    for (bool pre : {false, true}) {
        write(dir.path() / "ours.minisig", ours.sign(message, pre));
        EXPECT_EQ(run({"minisign", "-V", "-p", (dir.path() / "ours.pub").string(), "-x",
                       (dir.path() / "ours.minisig").string(), "-m", file.string()}),
                  0)
            << "minisign refuses the test writer's " << (pre ? "pre-hashed" : "legacy") << " signature";
    }
}

TEST(Minisign, ThePlaceholderKeyIsUnusableAndVerifiesNothing) {
    auto placeholder = ms::parse_public_key_base64(quill::testing::placeholder_public_file_base64());
    ASSERT_TRUE(placeholder) << placeholder.error();
    EXPECT_TRUE(ms::is_unusable_key(*placeholder));
    EXPECT_FALSE(ms::is_unusable_key(key_of(TestKey::generate())));
    // Even a signature that claims its key id does not pass.
    TestKey forger = TestKey::generate();
    forger.key_id = placeholder->key_id;
    EXPECT_FALSE(verify_text(*placeholder, forger.sign("payload", true), "payload"));
}

TEST(Minisign, MalformedKeysAreRefused) {
    for (std::string_view text : {"", "untrusted comment: x\n", "untrusted comment: x\nnot base64!\n",
                                  "untrusted comment: x\nRWQ=\n"}) {
        EXPECT_FALSE(ms::parse_public_key(text)) << text;
    }
    // A signature key line ("ED" prefix) is no public key.
    std::string raw = "Xd" + std::string(40, 'a');
    EXPECT_FALSE(ms::parse_public_key(quill::encode_base64(raw)));
}

}  // namespace

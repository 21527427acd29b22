// Minisign verification against signatures made here with libsodium and by
// the minisign program itself, in both forms, and its BLAKE2b-512.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "blake2b_512.hpp"
#include "core/hex.hpp"
#include "minisign_writer.hpp"
#include "shell/plugins/updater/minisign.hpp"
#include "temp_folder.hpp"

// POSIX leaves this for the program to declare. `run` passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace {
namespace ms = shell::plugins::minisign;
namespace fs = std::filesystem;
using quill::testing::TestKey;

// Repeatable filler. The product term alone repeats every 256 bytes; adding `i >> 9` shifts the
// values every 512, so index 0 gives 7 and index 512 gives 8 with seed 1. Skipped or swapped
// blocks therefore change the content. Seeds 1 and 2 differ in every byte.
std::string bytes_for(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

// The stream closes at the end of the statement, so a program started next sees the whole file.
// Opening for output also empties an older file.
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
    // The pointers lead into the strings of `argv`, which this function owns and leaves unchanged
    // until the child has started. The list must end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors of the child go to /dev/null and do not mix with the test's own.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Looks the program up in PATH. Failure comes back as an error number in the return value, so
    // it is compared with 0.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a program that did not start or was ended by a signal; real exit codes are 0
    // to 255 and cannot be mistaken for it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Goes through the text of a key file, so the tests that use it read keys the way real ones are
// read.
ms::PublicKey key_of(const TestKey& k) {
    auto key = ms::parse_public_key(k.public_file());
    EXPECT_TRUE(key) << key.error();
    return *key;
}

quill::Status verify_text(const ms::PublicKey& key, std::string_view signature, std::string_view message) {
    auto sig = ms::parse_signature(signature);
    // A signature that does not parse fails in the same form as one that does not verify, so a
    // single table can hold both kinds.
    if (!sig) return quill::fail(sig.error());
    return ms::verify(key, *sig, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
}

// Flips one bit of the Base64 line `line` (0-based) at its decoded byte `at`.
std::string flip_in_line(const std::string& file, int line, std::size_t at) {
    std::vector<std::string> lines;
    std::stringstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The flip is made on decoded bytes and encoded again, so the line stays valid Base64 of the
    // same length. The change then reaches verification instead of stopping at the parser.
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
    // With the id copied, this key gets past the key id comparison, and only the signature itself
    // can give it away.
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
    // Both forms go through the same rows, since the signature covers the file itself in one and
    // its BLAKE2b-512 hash in the other.
    for (bool pre : {false, true}) {
        const std::string form = pre ? "pre-hashed " : "legacy ";
        const std::string good = key.sign(message, pre);
        std::string flipped_file = message;
        flipped_file[4321] ^= 0x20;
        std::string flipped_comment = good;
        // Turns the "l" of "file" into an "m". The comment stays readable text, so only the
        // signature over it can notice.
        flipped_comment[flipped_comment.find("file:package") + 2] ^= 0x01;
        cases.push_back({form + "good", good, message, ""});
        cases.push_back({form + "other key id", other.sign(message, pre), message, "another key"});
        cases.push_back({form + "other key, same id", same_id_other_key.sign(message, pre), message, "does not verify"});
        cases.push_back({form + "flipped byte in file", good, flipped_file, "does not verify against the file"});
        cases.push_back({form + "flipped byte in comment", flipped_comment, message, "trusted comment"});
        // The decoded line holds 2 bytes of algorithm, 8 of key id and 64 of signature, so byte 30
        // is inside the signature. The comment's signature covers these bytes as well as the
        // comment, and it is checked first, which is why the error speaks of the comment and not
        // of the file.
        cases.push_back({form + "flipped byte in signature", flip_in_line(good, 1, 30), message, "trusted comment"});
        cases.push_back({form + "flipped byte in comment signature", flip_in_line(good, 3, 5), message,
                         "trusted comment"});
        cases.push_back({form + "truncated file", good, message.substr(0, message.size() - 1),
                         "does not verify against the file"});
        cases.push_back({form + "swapped file", good, bytes_for(70'000, 2), "does not verify against the file"});
        cases.push_back({form + "truncated signature", good.substr(0, good.size() / 2), message, "not a minisign"});
        // The complete signature file wrapped once more in Base64 is accepted just like the plain
        // text.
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
            // Each row gives only a telling part of the message, enough to show which check
            // refused it.
            EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
        }
    }
}

TEST(Minisign, FilesVerifyInBothFormsAndTheKeyIdReadsAsMinisignPrintsIt) {
    quill::testing::TempFolder dir;
    const TestKey key = TestKey::generate();
    // 3,145,728 bytes, so the file cannot be taken in with one read.
    const std::string message = bytes_for(3 << 20, 3);  // several read blocks
    write(dir.path() / "package", message);
    for (bool pre : {false, true}) {
        auto sig = ms::parse_signature(key.sign(message, pre));
        ASSERT_TRUE(sig);
        EXPECT_EQ(sig->prehashed, pre);
        EXPECT_TRUE(ms::verify_file(key_of(key), *sig, dir.path() / "package"));
        // Ten bytes fewer at the end: the signature has to fail although all earlier blocks are
        // the same.
        write(dir.path() / "short", message.substr(0, message.size() - 10));
        EXPECT_FALSE(ms::verify_file(key_of(key), *sig, dir.path() / "short"));
    }
    auto missing = ms::verify_file(key_of(key), *ms::parse_signature(key.sign("x", true)), dir.path() / "gone");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot read"), std::string::npos);
    // The id is printed as a little-endian number in upper-case hex, so the last byte comes first:
    // 01 23 ... ef reads EF ... 2301.
    ms::KeyId id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(ms::key_id_text(id), "EFCDAB8967452301");
    // The highest byte is zero here and is left out, as leading zeros of a number are: 14 digits
    // rather than 16.
    EXPECT_EQ(ms::key_id_text({0x20, 0xfc, 0x10, 0x74, 0x6c, 0x32, 0x4f, 0x00}), "4F326C7410FC20");
}

// BLAKE2b-512 of known inputs (values from b2sum): one block, the empty
// input, and a million bytes over many 128-byte blocks and several read blocks.
struct KnownHash {
    std::string name;
    std::string input;
    std::string hex;
};

// A million bytes are 7812 full hash blocks of 128 and a last one of 64, so the longest input ends
// inside a block.
std::vector<KnownHash> known_hashes() {
    return {
        {"empty", "",
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
         "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
        {"abc", "abc",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
         "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {"fox", "The quick brown fox jumps over the lazy dog",
         "a8add4bdddfd93e4877d2746e62817b116364a1fa7bc148d95090bc7333b3673"
         "f82401cf7aa2e4cb1ecd90296e3f14cb5413f8ed77be73045b13914cdcd6a918"},
        {"a million a", std::string(1'000'000, 'a'),
         "98fb3efb7206fd19ebf69b6f312cf7b64e3b94dbe1a17107913975a793f177e1"
         "d077609d7fba363cbba00d05f7aa4e4fa8715d6428104c0a75643b0ff3fd3eaf"},
    };
}

// A view of the string's own memory; the string has to stay alive and unchanged while it is used.
const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Fed in pieces of odd sizes, so that pieces end inside, at and across the
// hash's 128-byte blocks.
quill::Result<ms::Blake2b512> hash_in_pieces(const std::string& input) {
    auto hasher = ms::Blake2b512Hasher::start();
    if (!hasher) return quill::fail(hasher.error());
    // 1 and 127 together fill the first block exactly, 0 is an update with nothing in it, and 3
    // followed by 128 runs over a block edge. The list repeats until the input is used up.
    constexpr std::size_t pieces[] = {1, 127, 0, 3, 128, 129, 4097, 255, 65'537};
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        // The last piece is cut to what is left. Empty input skips the loop, so finish is then
        // called with no update before it.
        const std::size_t n = std::min(pieces[i % std::size(pieces)], input.size() - at);
        if (auto fed = hasher->update(bytes_of(input) + at, n); !fed) return quill::fail(fed.error());
        at += n;
    }
    return hasher->finish();
}

// Without a key and with 64 bytes of output, crypto_generichash is plain BLAKE2b-512, so the two
// results can be compared directly.
ms::Blake2b512 libsodium_hash(const std::string& input) {
    ms::Blake2b512 out{};
    crypto_generichash(out.data(), out.size(), bytes_of(input), input.size(), nullptr, 0);
    return out;
}

TEST(Minisign, Blake2b512GivesTheKnownHashesWholeInPiecesAndFromAFile) {
    quill::testing::TempFolder dir;
    const fs::path file = dir.path() / "package";
    for (const KnownHash& k : known_hashes()) {
        // Three ways to the same hash: all at once, in pieces and from a file. A difference in
        // just one of them points to its buffering and not to the hash.
        auto whole = ms::blake2b_512(bytes_of(k.input), k.input.size());
        ASSERT_TRUE(whole) << k.name << ": " << whole.error();
        EXPECT_EQ(quill::to_hex(*whole), k.hex) << k.name;
        auto pieces = hash_in_pieces(k.input);
        ASSERT_TRUE(pieces) << k.name << ": " << pieces.error();
        EXPECT_EQ(quill::to_hex(*pieces), k.hex) << k.name << " in pieces";
        write(file, k.input);
        auto from_file = ms::blake2b_512_file(file);
        ASSERT_TRUE(from_file) << k.name << ": " << from_file.error();
        EXPECT_EQ(quill::to_hex(*from_file), k.hex) << k.name << " from a file";
    }
    auto missing = ms::blake2b_512_file(dir.path() / "gone");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot read"), std::string::npos) << missing.error();
}

// Against libsodium's BLAKE2b (another implementation) at the edges of the
// hash's blocks and of the file's read blocks.
TEST(Minisign, Blake2b512AgreesWithLibsodiumAtBlockEdges) {
    quill::testing::TempFolder dir;
    const fs::path file = dir.path() / "package";
    // 262,144 bytes. The sizes below straddle this value, so it has to follow the reader's block
    // size for the edges to be tested.
    constexpr std::size_t read_block = 256 << 10;
    // One below, at and one above each edge. Exactly full blocks matter because BLAKE2b marks its
    // last block: a full buffer may only be processed once it is known whether more follows.
    for (std::size_t size : {std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{129}, std::size_t{256},
                             std::size_t{257}, read_block - 1, read_block, read_block + 1, 3 * read_block + 77}) {
        const std::string input = bytes_for(size, 5);
        const ms::Blake2b512 expected = libsodium_hash(input);
        auto whole = ms::blake2b_512(bytes_of(input), input.size());
        ASSERT_TRUE(whole) << size << ": " << whole.error();
        EXPECT_EQ(*whole, expected) << size << " bytes";
        auto pieces = hash_in_pieces(input);
        ASSERT_TRUE(pieces) << size << ": " << pieces.error();
        EXPECT_EQ(*pieces, expected) << size << " bytes in pieces";
        write(file, input);
        auto from_file = ms::blake2b_512_file(file);
        ASSERT_TRUE(from_file) << size << ": " << from_file.error();
        EXPECT_EQ(*from_file, expected) << size << " bytes from a file";
    }
}

// The outside check: keys and signatures of the minisign program verify
// here, and what the test writer signs verifies with the program.
TEST(Minisign, AgreesWithTheMinisignProgram) {
    quill::testing::TempFolder dir;
    const fs::path pub = dir.path() / "key.pub", sec = dir.path() / "key.sec", file = dir.path() / "package";
    // -W makes a secret key without a password, so the program asks for nothing. The test needs
    // minisign to be installed and fails here if it is not.
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0) << "minisign -G failed";
    // Two full read blocks make 524,288 bytes; the remaining 75,725 fall in a third, partial one.
    const std::string message = bytes_for(600'013, 4);  // three read blocks
    write(file, message);
    auto key = ms::parse_public_key(read(pub));
    ASSERT_TRUE(key) << key.error();
    // The id in the key file's comment is the one we print.
    EXPECT_NE(read(pub).find(ms::key_id_text(key->key_id)), std::string::npos) << read(pub) << " " << ms::key_id_text(key->key_id);
    // The whole key file in Base64, comment line included, has to give the same key as the plain
    // file.
    auto from_config = ms::parse_public_key_base64(quill::encode_base64(read(pub)));
    ASSERT_TRUE(from_config);
    EXPECT_EQ(from_config->key, key->key);

    for (bool legacy : {false, true}) {
        const fs::path sig_file = dir.path() / (legacy ? "legacy.minisig" : "hashed.minisig");
        std::vector<std::string> argv{"minisign", "-S", "-s", sec.string(), "-x", sig_file.string(), "-t",
                                      "release 9.9.9", "-m", file.string()};
        // Position 2 is right after "-S". Without -l the program signs the pre-hashed form, which
        // is what the check of `prehashed` below relies on.
        if (legacy) argv.insert(argv.begin() + 2, "-l");
        ASSERT_EQ(run(argv), 0) << "minisign -S failed";
        auto sig = ms::parse_signature(read(sig_file));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        // The parsed comment is the bare text given with -t, without the label it has in the file.
        EXPECT_EQ(sig->trusted_comment, "release 9.9.9");
        EXPECT_TRUE(ms::verify_file(*key, *sig, file)) << (legacy ? "legacy" : "pre-hashed");
        std::string changed = message;
        // 590,000 is past 524,288, so a reader that stopped after the full blocks would miss this
        // change.
        changed[590'000] ^= 1;  // in the last read block
        write(dir.path() / "changed", changed);
        EXPECT_FALSE(ms::verify_file(*key, *sig, dir.path() / "changed"));
    }

    // Now the other way round: the program judges what the test writer made. This supports the
    // other tests, which sign with that writer.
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
    // The placeholder is a well-formed key and parses without error, so callers have to ask
    // is_unusable_key to tell it from a real one.
    ASSERT_TRUE(placeholder) << placeholder.error();
    EXPECT_TRUE(ms::is_unusable_key(*placeholder));
    // A freshly made key must not be taken for the placeholder.
    EXPECT_FALSE(ms::is_unusable_key(key_of(TestKey::generate())));
    // Even a signature that claims its key id does not pass.
    TestKey forger = TestKey::generate();
    // With the ids equal, the refusal cannot come from the key id comparison.
    forger.key_id = placeholder->key_id;
    EXPECT_FALSE(verify_text(*placeholder, forger.sign("payload", true), "payload"));
}

TEST(Minisign, MalformedKeysAreRefused) {
    // In turn: no text, a comment with no key line, a key line that is not Base64, and valid
    // Base64 far too short to hold a key.
    for (std::string_view text : {"", "untrusted comment: x\n", "untrusted comment: x\nnot base64!\n",
                                  "untrusted comment: x\nRWQ=\n"}) {
        EXPECT_FALSE(ms::parse_public_key(text)) << text;
    }
    // A signature key line ("ED" prefix) is no public key.
    std::string raw = "Xd" + std::string(40, 'a');
    EXPECT_FALSE(ms::parse_public_key(quill::encode_base64(raw)));
}

}  // namespace

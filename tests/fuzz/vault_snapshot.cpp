// The vault snapshot ("quillmark-vault.hold", shell/plugins/stronghold) as
// its two readers find it in the data folder, in a private temporary
// folder: the vault plugin's initialize (VaultStore, which opens it with
// the password and keeps its records) and the vault password's decision
// (VaultSnapshotFile::opens_with).
//
// Input: a first byte, then the file. An even first byte: the rest is the
// file as it is. An odd one: the rest is the sealed body, which the harness
// seals under the password as seal_snapshot lays a file out (a few lines
// below), so that the record reader behind the seal is reached too. A vault
// that opens is saved and must open again with the same records.
#include <sodium.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.hpp"
#include "scratch_folder.hpp"
#include "stronghold/snapshot.hpp"
#include "stronghold/vault_store.hpp"
#include "vault_password/vault_password.hpp"
#include "vault_password/vault_snapshot_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace sh = shell::stronghold;
using quill::vault_password::hash_vault_password;

constexpr std::string_view k_password = "a fresh vault password";

const fs::path& snapshot_path() {
    static const fs::path path = [] {
        const fs::path root = fuzz::scratch_folder("vault");
        fs::create_directories(root / "data");
        return root / "data" / std::string(quill::vault_password::k_vault_snapshot_name);
    }();
    return path;
}

// The file seal_snapshot would write for this body: magic, salt, nonce,
// body length, then the body sealed with XChaCha20-Poly1305 under the key
// derived from the password's hash (doc/vault-snapshot.md).
std::string sealed(std::string_view body) {
    static constexpr char personal[16] = {'q', 'u', 'i', 'l', 'l', 'm', 'a', 'r', 'k', '-', 'v', 'a', 'u', 'l', 't', '1'};
    const auto hash = hash_vault_password(k_password);
    std::string file("QMVAULT\x01", 8);
    file.append(16, '\x11');  // salt
    file.append(24, '\x22');  // nonce
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((std::uint64_t{body.size()} >> (8 * i)) & 0xff));
    auto* header = reinterpret_cast<const unsigned char*>(file.data());
    unsigned char key[32];
    crypto_generichash_blake2b_salt_personal(key, sizeof key, nullptr, 0, hash.data(), hash.size(), header + 8,
                                             reinterpret_cast<const unsigned char*>(personal));
    std::string out = file;
    out.resize(file.size() + body.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()) + file.size(), &written,
                                               reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                               header, file.size(), nullptr, header + 32, key);
    return out;
}

void write_file(const std::string& bytes) {
    std::ofstream(snapshot_path(), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool same_contents(const sh::VaultContents& a, const sh::VaultContents& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.size() != j->second.size()) return false;
        for (auto r = i->second.begin(), s = j->second.begin(); r != i->second.end(); ++r, ++s)
            if (r->first != s->first || r->second.expires_ms != s->second.expires_ms ||
                !r->second.value.equals(s->second.value.span()))
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (sodium_init() < 0) fuzz::require(false, "libsodium starts");
    (void)snapshot_path();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    write_file(data[0] & 1 ? sealed(rest) : std::string(rest));
    const fs::path& path = snapshot_path();

    const auto decided = quill::vault_password::VaultSnapshotFile(path).opens_with(k_password);
    // Records live forever (now is 0), so a save keeps every one.
    sh::VaultStore store(sh::VaultOptions{path, hash_vault_password, [] { return std::uint64_t{0}; }});
    auto opened = store.initialize(path.native(), k_password);
    if (!opened) {
        fuzz::require(!opened.error().empty(), "a refusal says why");
        return 0;
    }
    fuzz::require(decided == true, "a vault that opens is one the password decision sees open");

    auto bytes = sh::read_snapshot_file(path);
    fuzz::require(bytes.has_value() && bytes->has_value(), "the file is there");
    const auto hash = hash_vault_password(k_password);
    auto contents = sh::open_snapshot(**bytes, hash);
    fuzz::require(contents.has_value(), "what the store opened, the reader opens");
    fuzz::require(store.save(path.native()).has_value(), "the open vault is saved");
    auto saved = sh::read_snapshot_file(path);
    fuzz::require(saved.has_value() && saved->has_value(), "the saved file is there");
    auto again = sh::open_snapshot(**saved, hash);
    fuzz::require(again.has_value(), "the saved vault opens");
    fuzz::require(same_contents(*contents, *again), "with the same records");
    return 0;
}

/*
 * Turns vault contents into an encrypted, authenticated file image and back. Sealing serialises
 * the clients and their records into a wiped-on-release buffer, derives a key from the password
 * hash and a fresh salt, and encrypts behind a plain header. Opening checks the header and sizes,
 * decrypts, and parses the body only if authentication succeeded. The writer and the parser must
 * agree on field order and widths, since the body carries no type marks.
 */
#include "stronghold/snapshot.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/io_result.hpp"
#include "core/panic.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"

namespace shell::stronghold {

namespace {

// persistent format: never renumber
constexpr std::string_view k_magic{"QMVAULT\x01", 8};
constexpr std::size_t k_salt_size = 16;
constexpr std::size_t k_nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t k_tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
// The magic starts at offset 0, the salt at 8, the nonce at 24 and the body length at 48; the
// ciphertext with its tag follows at 56.
constexpr std::size_t k_header_size = 8 + k_salt_size + k_nonce_size + 8;           // 56
// Enters every key derivation, so changing a byte makes existing snapshots impossible to open.
constexpr char k_personal[16] = {'q', 'u', 'i', 'l', 'l', 'm', 'a', 'r', 'k', '-', 'v', 'a', 'u', 'l', 't', '1'};

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
// The hash takes salt and personalisation as bare pointers with fixed lengths, so a size mismatch
// would read past the arrays.
static_assert(crypto_generichash_blake2b_SALTBYTES == k_salt_size);
static_assert(crypto_generichash_blake2b_PERSONALBYTES == sizeof(k_personal));

// Keyed BLAKE2b over an empty message: the password hash is the hash key, and the salt varies the
// result, so the same password gives a different encryption key for each snapshot.
SecureBytes derive_key(std::span<const std::uint8_t> password_hash, const std::uint8_t* salt) {
    if (password_hash.size() != k_password_hash_size) quill::panic("vault password hash must be 32 bytes");
    SecureBytes key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    crypto_generichash_blake2b_salt_personal(key.data(), key.size(), nullptr, 0, password_hash.data(),
                                             password_hash.size(), salt,
                                             reinterpret_cast<const unsigned char*>(k_personal));
    return key;
}

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01 on any machine, and moves `out`
// forward. The put functions do not check for space; the caller sizes the buffer beforehand.
void put_u32(std::uint8_t*& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t*& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_bytes(std::uint8_t*& out, std::string_view b) {
    put_u32(out, static_cast<std::uint32_t>(b.size()));
    // An empty value may have a null pointer, which memcpy must not be given; its length prefix of
    // four zero bytes is still written.
    if (!b.empty()) std::memcpy(out, b.data(), b.size());
    out += b.size();
}
void put_bytes(std::uint8_t*& out, std::span<const std::uint8_t> b) {
    put_bytes(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// `n` must be at most 8, as a shift by 64 bits or more is undefined.
std::uint64_t get_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// Reads the record body; every length is checked against what is left.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : bytes_(b) {}
    bool u32(std::uint32_t& v) {
        // pos_ never passes the end, so this subtraction cannot wrap, whereas adding a length read
        // from the file to pos_ might.
        if (bytes_.size() - pos_ < 4) return false;
        v = static_cast<std::uint32_t>(get_le(bytes_.data() + pos_, 4));
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (bytes_.size() - pos_ < 8) return false;
        v = get_le(bytes_.data() + pos_, 8);
        pos_ += 8;
        return true;
    }
    bool bytes(std::span<const std::uint8_t>& v) {
        std::uint32_t n = 0;
        if (!u32(n) || n > bytes_.size() - pos_) return false;
        // A view into the body, not a copy; it is valid only as long as the body buffer lives.
        v = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool at_end() const { return pos_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::string as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

quill::Result<VaultContents> parse_body(std::span<const std::uint8_t> body) {
    Reader r(body);
    VaultContents contents;
    std::uint32_t clients = 0;
    if (!r.u32(clients)) return quill::fail("vault snapshot is damaged");
    // The counts are not used to reserve memory. A count that is too large simply runs out of
    // bytes and fails at the next read.
    for (std::uint32_t c = 0; c < clients; ++c) {
        std::span<const std::uint8_t> id;
        std::uint32_t records = 0;
        if (!r.bytes(id) || !r.u32(records)) return quill::fail("vault snapshot is damaged");
        auto [client, fresh] = contents.try_emplace(as_text(id));
        // A repeated client id, like a repeated key below, is refused and does not overwrite or
        // merge with the earlier entry.
        if (!fresh) return quill::fail("vault snapshot is damaged");
        for (std::uint32_t i = 0; i < records; ++i) {
            std::span<const std::uint8_t> key, value;
            std::uint64_t expires = 0;
            if (!r.bytes(key) || !r.bytes(value) || !r.u64(expires)) return quill::fail("vault snapshot is damaged");
            auto [record, added] = client->second.try_emplace(as_text(key));
            if (!added) return quill::fail("vault snapshot is damaged");
            record->second.value = SecureBytes::copy_of(value);
            record->second.expires_ms = expires;
        }
    }
    if (!r.at_end()) return quill::fail("vault snapshot is damaged");
    return contents;
}

// Keeps a failed authentication apart from a malformed file, which is an error. `body` may be used
// only when `authentic` is true.
struct Opened {
    SecureBytes body;
    bool authentic = false;
};

quill::Result<Opened> unseal(std::string_view bytes, std::span<const std::uint8_t> password_hash) {
    ensure_sodium();
    // The length test must come first: it keeps the header reads in range and the subtraction for
    // `sealed` from wrapping.
    if (bytes.size() < k_header_size + k_tag_size || bytes.substr(0, k_magic.size()) != k_magic)
        return quill::fail("vault snapshot is not in a known format");
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint8_t* salt = p + k_magic.size();
    const std::uint8_t* nonce = salt + k_salt_size;
    const std::uint64_t body_size = get_le(nonce + k_nonce_size, 8);
    const std::size_t sealed = bytes.size() - k_header_size - k_tag_size;
    // The stored length must match the file exactly before a buffer of that size is allocated, so
    // the allocation is bounded by the file's real size.
    if (body_size > sealed) return quill::fail("vault snapshot is truncated");
    if (body_size < sealed) return quill::fail("vault snapshot has bytes after its end");

    const SecureBytes key = derive_key(password_hash, salt);
    Opened out{SecureBytes(static_cast<std::size_t>(body_size)), false};
    unsigned long long written = 0;
    std::uint8_t scratch = 0;
    // The header is passed as additional data, so a change to its magic, salt, nonce or length
    // fails authentication just as a changed ciphertext does.
    out.authentic = crypto_aead_xchacha20poly1305_ietf_decrypt(
                        body_size ? out.body.data() : &scratch, &written, nullptr, p + k_header_size,
                        body_size + k_tag_size, p, k_header_size, nonce, key.data()) == 0;
    return out;
}

}  // namespace

std::string seal_snapshot(const VaultContents& contents, std::span<const std::uint8_t> password_hash) {
    ensure_sodium();
    // This pass must count exactly what the pass below writes. One client "a" with key "k" and a
    // 3-byte value takes 4 + 9 + 20 = 33 bytes, which makes a file of 56 + 33 + 16 = 105.
    std::size_t body_size = 4;
    for (const auto& [id, records] : contents) {
        body_size += 4 + id.size() + 4;
        for (const auto& [key, record] : records) body_size += 4 + key.size() + 4 + record.value.size() + 8;
    }
    SecureBytes body(body_size);
    std::uint8_t* out = body.data();
    put_u32(out, static_cast<std::uint32_t>(contents.size()));
    for (const auto& [id, records] : contents) {
        put_bytes(out, id);
        put_u32(out, static_cast<std::uint32_t>(records.size()));
        for (const auto& [key, record] : records) {
            put_bytes(out, key);
            put_bytes(out, record.value.span());
            put_u64(out, record.expires_ms);
        }
    }

    std::string file(k_header_size + body_size + k_tag_size, '\0');
    auto* f = reinterpret_cast<std::uint8_t*>(file.data());
    std::memcpy(f, k_magic.data(), k_magic.size());
    std::uint8_t* salt = f + k_magic.size();
    std::uint8_t* nonce = salt + k_salt_size;
    // The salt must be filled in before derive_key() reads it, and the whole header before
    // encryption, which authenticates it.
    randombytes_buf(salt, k_salt_size);
    randombytes_buf(nonce, k_nonce_size);
    std::uint8_t* length = nonce + k_nonce_size;
    put_u64(length, body_size);

    const SecureBytes key = derive_key(password_hash, salt);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(f + k_header_size, &written, body.data(), body_size, f,
                                               k_header_size, nullptr, nonce, key.data());
    return file;
}

quill::Result<VaultContents> open_snapshot(std::string_view bytes, std::span<const std::uint8_t> password_hash) {
    auto opened = unseal(bytes, password_hash);
    if (!opened) return quill::fail(std::move(opened.error()));
    if (!opened->authentic) return quill::fail("vault snapshot cannot be opened: wrong password, or the file was altered");
    return parse_body(opened->body.span());
}

// False means that authentication failed; a file of unknown format or wrong size is an error. The
// body is not parsed.
quill::Result<bool> snapshot_opens_with(std::string_view bytes, std::span<const std::uint8_t> password_hash) {
    auto opened = unseal(bytes, password_hash);
    if (!opened) return quill::fail(std::move(opened.error()));
    return opened->authentic;
}

// A missing file gives an empty optional, so the caller can tell it from a failure. An empty file
// gives an empty string, which unseal() refuses as an unknown format.
quill::Result<std::optional<std::string>> read_snapshot_file(const std::filesystem::path& path) {
    // Reads errno, so it has to run directly after the call that failed.
    const auto failed = [] {
        return quill::fail("cannot read the vault snapshot: " +
                           quill::errno_text());
    };
    const quill::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return failed();
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived; trying again loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(bytes));
}

quill::Status write_snapshot_file(const std::filesystem::path& path, const VaultContents& contents,
                           std::span<const std::uint8_t> password_hash) {
    // Each write seals anew, with a new salt and nonce, even when the contents are unchanged.
    auto written = quill::write_file_atomic(path, seal_snapshot(contents, password_hash), 0600);
    if (!written) return quill::fail("cannot write the vault snapshot: " + quill::io_error_text(written.error()));
    return {};
}

}  // namespace shell::stronghold

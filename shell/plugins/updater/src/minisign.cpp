/*
 * Turns the text of minisign keys and signatures into fixed-size structs and checks messages
 * against them. The parsers split the text into lines, decode each Base64 line to an exact length
 * and copy the fields out by offset. Both verify functions start with the same check of key id and
 * trusted comment, then differ in where the message comes from: memory, or a file read in blocks.
 * Nothing is kept between calls except the result of starting libsodium.
 */
#include "shell/plugins/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/io_result.hpp"
#include "core/unique_fd.hpp"
#include "blake2b_512.hpp"

namespace shell::plugins::minisign {
namespace {

constexpr std::string_view k_untrusted = "untrusted comment:";
constexpr std::string_view k_trusted = "trusted comment: ";
// Small enough that a block read stays in the core's own cache for the hash.
constexpr std::size_t k_read_block = 256 << 10;

// Splits at line feeds, drops one carriage return per line and then the empty lines at the end:
// "a\r\nb\n\n" gives "a" and "b". Empty lines in the middle stay and count, so they make the
// parsers' line counts fail. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

bool sodium_ready() {
    // sodium_init returns 1 when the library was already started, so only a negative value is a
    // failure. The static makes the first caller run it once, even with several threads, and a
    // failure is remembered for the life of the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

quill::Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size, std::string_view what) {
    auto bytes = quill::decode_base64(line);
    // The exact size is what lets the callers index and memcpy at fixed offsets without further
    // checks.
    if (!bytes || bytes->size() != size) return quill::fail(std::string(what) + " is not valid Base64 of the expected length");
    return bytes;
}

quill::Result<std::string> decode_whole(std::string_view text, std::string_view what) {
    auto bytes = quill::decode_base64(text);
    if (!bytes) return quill::fail(std::string(what) + " is not Base64: " + bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// For the bytes 01 2A 00 00 00 00 00 00 the reversed hex is 0000000000002A01, and the result is
// "2A01". An id of only zero bytes gives "0" rather than an empty text.
std::string key_id_text(const KeyId& id) {
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += quill::hex_byte(*it);
    for (char& c : out)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : out.substr(first);
}

quill::Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    // The comment line is optional here, so a bare Base64 line is accepted too. Exactly one line
    // must remain.
    if (!lines.empty() && lines.front().starts_with(k_untrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) return quill::fail("the public key is not a minisign public key");
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
    auto bytes = decode_line(lines[0], 42, "the public key");
    if (!bytes) return quill::fail(bytes.error());
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return quill::fail("the public key is not an Ed25519 minisign key");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

quill::Result<PublicKey> parse_public_key_base64(std::string_view text) {
    auto file = decode_whole(text, "the public key");
    if (!file) return quill::fail(file.error());
    return parse_public_key(*file);
}

bool is_unusable_key(const PublicKey& key) {
    // Without libsodium nothing can be verified, so every key counts as unusable.
    if (!sodium_ready()) return true;
    // libsodium answers 1 only for a canonical encoding of a curve point that lies in the main
    // subgroup and is not of small order.
    return crypto_core_ed25519_is_valid_point(key.key.data()) != 1;
}

quill::Result<Signature> parse_signature(std::string_view text) {
    // Declared outside the branch because `text`, and later the line views, point into it until
    // the function returns.
    std::string decoded;
    if (!text.starts_with(k_untrusted)) {
        auto whole = decode_whole(text, "the signature");
        if (!whole) return quill::fail(whole.error());
        decoded = std::move(*whole);
        text = decoded;
    }
    const auto lines = lines_of(text);
    // Four lines exactly: comment, signature, trusted comment, its signature. The prefix k_trusted
    // includes the space after the colon, so that space is required and is not part of the stored
    // comment.
    if (lines.size() != 4 || !lines[0].starts_with(k_untrusted) || !lines[2].starts_with(k_trusted))
        return quill::fail("the signature is not a minisign signature");
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
    auto sig = decode_line(lines[1], 74, "the signature");
    if (!sig) return quill::fail(sig.error());
    Signature out;
    if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D'))
        return quill::fail("the signature uses an unknown algorithm");
    out.prehashed = (*sig)[1] == 'D';
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    out.trusted_comment = std::string(lines[2].substr(k_trusted.size()));
    auto global = decode_line(lines[3], 64, "the trusted comment's signature");
    if (!global) return quill::fail(global.error());
    std::memcpy(out.comment_signature.data(), global->data(), 64);
    return out;
}

namespace {

quill::Status check_key_and_comment(const PublicKey& key, const Signature& sig) {
    if (!sodium_ready()) return quill::fail("the signature library could not start");
    // Compared first so that a signature from another key is reported with both ids, not as a
    // signature that fails to verify. The id is only a label; the checks below are what prove the
    // key.
    if (sig.key_id != key.key_id)
        return quill::fail("the signature was made with another key (key id " + key_id_text(sig.key_id) +
                           ", the configured key is " + key_id_text(key.key_id) + ")");
    // The signed bytes are the 64 signature bytes followed directly by the comment's text, so a
    // 10-byte comment makes 74 bytes. Including the signature binds the comment to it: a comment
    // taken from another signature does not verify.
    std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
    signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.comment_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
        return quill::fail("the trusted comment of the signature does not verify");
    return {};
}

// `data` is the message itself in the legacy form and its 64-byte hash in the pre-hashed form; the
// caller chooses by `prehashed`.
quill::Status check_message(const PublicKey& key, const Signature& sig, const std::uint8_t* data, std::size_t size) {
    if (crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) != 0)
        return quill::fail("the signature does not verify against the file");
    return {};
}

}  // namespace

quill::Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
    if (auto s = check_key_and_comment(key, sig); !s) return s;
    if (!sig.prehashed) return check_message(key, sig, message.data(), message.size());
    auto hash = blake2b_512(message.data(), message.size());
    if (!hash) return quill::fail(hash.error());
    return check_message(key, sig, hash->data(), hash->size());
}

namespace {

// Reads the whole file, block by block, into `sink`.
template <class Sink>
quill::Status read_blocks(const std::filesystem::path& file, Sink&& sink) {
    quill::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return quill::fail("cannot read " + file.string() + ": " + quill::errno_message());
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint: larger read-ahead from a disk
    std::vector<std::uint8_t> block(k_read_block);
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        // A signal can interrupt the read before any byte arrives; it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return quill::fail("cannot read " + file.string() + ": " + quill::errno_message());
        if (n == 0) return {};
        // A read may return less than a block, so the sink gets the count actually read. A failing
        // sink ends the reading, and its error is passed on.
        if (auto fed = sink(block.data(), static_cast<std::size_t>(n)); !fed) return fed;
    }
}

}  // namespace

quill::Result<std::array<std::uint8_t, 64>> blake2b_512_file(const std::filesystem::path& file) {
    auto hasher = Blake2b512Hasher::start();
    if (!hasher) return quill::fail(hasher.error());
    auto read = read_blocks(file, [&](const std::uint8_t* data, std::size_t n) { return hasher->update(data, n); });
    if (!read) return quill::fail(read.error());
    return hasher->finish();
}

quill::Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
    if (auto s = check_key_and_comment(key, sig); !s) return s;
    if (sig.prehashed) {
        auto hash = blake2b_512_file(file);
        if (!hash) return quill::fail(hash.error());
        return check_message(key, sig, hash->data(), hash->size());
    }
    // The legacy form signs the message itself, and libsodium's check takes it as one buffer, so
    // the whole file is held in memory here.
    std::vector<std::uint8_t> whole;
    auto read = read_blocks(file, [&](const std::uint8_t* data, std::size_t n) -> quill::Status {
        whole.insert(whole.end(), data, data + n);
        return {};
    });
    if (!read) return quill::fail(read.error());
    return check_message(key, sig, whole.data(), whole.size());
}

}  // namespace shell::plugins::minisign

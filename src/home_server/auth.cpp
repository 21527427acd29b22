/*
 * Lets a device and the host each prove that they know a shared token, without sending it. A
 * device puts a time, a nonce and an HMAC over both into its query; check_device_proof recomputes
 * the HMAC and records the nonce in the caller's cache, so a proof is accepted once. In the other
 * direction, read_challenge_nonce takes the nonce out of a challenge message and proof_answer
 * wraps the host's HMAC over it in the reply.
 */
#include "home_server/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

#include "core/hex.hpp"
#include "core/panic.hpp"
#include "core/saturating.hpp"
#include "core/utf8.hpp"
#include "home_server/labels.hpp"

namespace quill::home_server {
namespace {

bool is_alnum_ascii(std::string_view text) {
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!ok) return false;
    }
    return true;
}

// Letters and digits only, so a nonce can't contain the newline that separates the fields of the
// signed message. The upper limit also bounds the size of a cache key.
bool valid_nonce(std::string_view nonce, std::size_t min_len) {
    return nonce.size() >= min_len && nonce.size() <= 64 && is_alnum_ascii(nonce);
}

// Digits only (leading zeros allowed), no sign, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product could wrap. With value 1844674407370955161,
        // a digit 5 still fits and gives the maximum, while a digit 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Calls `piece` for each "&"-separated piece until it returns false.
template <class F>
void for_each_piece(std::string_view query, F piece) {
    for (;;) {
        const auto amp = query.find('&');
        if (!piece(query.substr(0, amp))) return;
        // Must come before the remove_prefix: npos + 1 wraps to 0, and the loop would repeat the
        // last piece forever.
        if (amp == std::string_view::npos) return;
        query.remove_prefix(amp + 1);
    }
}

std::string hmac_hex(std::string_view key, std::string_view message) {
    const auto mac = hmac_sha256(key, message);
    return to_hex(std::span<const std::uint8_t>(mac));
}

}  // namespace

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    // An empty view may carry a null pointer, so empty input points at a real byte with length 0
    // instead.
    static const unsigned char k_empty = 0;
    const void* key_ptr = key.empty() ? static_cast<const void*>(&k_empty) : key.data();
    const auto* msg_ptr = message.empty() ? &k_empty : reinterpret_cast<const unsigned char*>(message.data());
    if (!HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), msg_ptr, message.size(), out.data(), &len) ||
        len != out.size())
        panic("HMAC-SHA-256 failed");
    return out;
}

// Signs label, time and nonce, joined by newlines. The time goes in as the text received, so "100"
// and "0100" need different proofs although they are the same number.
std::string device_proof(std::string_view token, std::string_view ts, std::string_view nonce) {
    std::string message;
    message.reserve(k_device_label.size() + ts.size() + nonce.size() + 2);
    message.append(k_device_label).append("\n").append(ts).append("\n").append(nonce);
    return hmac_hex(token, message);
}

// The nonce is stored only after the proof matched, so requests without the token can't fill the
// cache. The cache is changed without a lock here, so calls that share one must not overlap.
bool check_device_proof(std::string_view token, std::optional<std::string_view> query, std::uint64_t now_ms,
                        NonceCache& cache) {
    if (!query) return false;
    std::optional<std::string_view> ts, nonce, proof;
    // Values are taken as they stand, without percent-decoding, and the last of a repeated key
    // counts.
    for_each_piece(*query, [&](std::string_view piece) {
        if (piece.starts_with("ts=")) ts = piece.substr(3);
        else if (piece.starts_with("nonce=")) nonce = piece.substr(6);
        else if (piece.starts_with("proof=")) proof = piece.substr(6);
        return true;
    });
    if (!ts || !nonce || !proof) return false;
    if (!valid_nonce(*nonce, 16)) return false;
    const auto stamp = parse_u64(*ts);
    if (!stamp) return false;
    // Subtracts the smaller from the larger, as unsigned values would wrap otherwise; a stamp may
    // thus lie ahead of or behind the clock by up to the window.
    const std::uint64_t distance = *stamp > now_ms ? *stamp - now_ms : now_ms - *stamp;
    if (distance > k_proof_window_ms) return false;

    const std::string expected = device_proof(token, *ts, *nonce);
    // The sizes must match first, because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. It takes the same time wherever the bytes differ, so timing doesn't reveal how much
    // of a guess was right.
    if (proof->size() != expected.size() || CRYPTO_memcmp(proof->data(), expected.data(), expected.size()) != 0)
        return false;

    // An entry may leave only once its proof can no longer pass: a proof
    // stamped T is accepted up to now = T + window inclusive, so its entry
    // lives until T + window + 1.
    if (cache.expiry.size() >= NonceCache::k_capacity) {
        std::erase_if(cache.expiry, [&](const auto& entry) { return entry.second <= now_ms; });
        // If the sweep freed nothing, even a valid proof is refused: dropping a live nonce would
        // let its proof pass a second time.
        if (cache.expiry.size() >= NonceCache::k_capacity) return false;
    }
    // try_emplace leaves an existing entry untouched and reports no insertion, which is how a
    // reused nonce is caught. The key is the nonce alone, so a new time doesn't make it usable
    // again.
    const auto [it, inserted] =
        cache.expiry.try_emplace(std::string(*nonce), saturating_add(*stamp, k_proof_window_ms + 1));
    (void)it;
    return inserted;
}

// True for "a=1&hello=1", but false for "hello=10" and for a query with a proof in any position. A
// proof settles the answer, so the scan stops there.
bool is_hello_query(std::optional<std::string_view> query) {
    if (!query) return false;
    bool hello = false;
    bool proof_seen = false;
    for_each_piece(*query, [&](std::string_view piece) {
        if (piece == "hello=1") hello = true;
        if (piece.starts_with("proof=")) {
            proof_seen = true;
            return false;
        }
        return true;
    });
    return hello && !proof_seen;
}

std::string host_proof(std::string_view token, std::string_view nonce) {
    std::string message;
    message.reserve(k_host_label.size() + nonce.size() + 1);
    message.append(k_host_label).append("\n").append(nonce);
    return hmac_hex(token, message);
}

// For raw text; a caller that has already scanned the message can use the overload below and avoid
// a second scan.
std::optional<std::string> read_challenge_nonce(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    const auto scan = local_server::scan_json(text);
    if (!scan) return std::nullopt;
    return read_challenge_nonce(*scan);
}

std::optional<std::string> read_challenge_nonce(const local_server::JsonScan& scan) {
    if (!scan.is_object) return std::nullopt;
    const auto type = scan.member("type");
    // The type is decoded before the comparison, so a spelling with JSON escapes matches as well.
    // The quote test first rules out values that aren't strings.
    if (!type || type->front() != '"' || local_server::decode_json_string(*type) != "home.challenge")
        return std::nullopt;
    const auto nonce = scan.member("nonce");
    if (!nonce || nonce->front() != '"') return std::nullopt;
    auto text_nonce = local_server::decode_json_string(*nonce);
    // A challenge nonce may be as short as 8 characters, while a device proof needs 16.
    if (!text_nonce || !valid_nonce(*text_nonce, 8)) return std::nullopt;
    return text_nonce;
}

// The proof is plain hex digits, so it can go between the quotes without escaping.
std::string proof_answer(std::string_view token, std::string_view nonce) {
    return R"({"mac":")" + host_proof(token, nonce) + R"(","type":"home.proof"})";
}

}  // namespace quill::home_server

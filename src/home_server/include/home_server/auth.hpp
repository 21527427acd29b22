// Who may open a device WebSocket: the proof that a device knows the run's
// token (a keyed hash over a time stamp and a fresh nonce in the upgrade
// request's query), the replay cache that makes each proof count once, the
// limited "hello" role, and the proof the server gives back to a device's
// challenge.
//
// The query is the raw text after "?", split at "&"; nothing is
// percent-decoded, so values are hashed and compared exactly as sent.
//
// Pure functions, except that check_device_proof updates the cache it is
// given: the caller serialises calls on one cache (the server-slot lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "local_server/json_scan.hpp"

namespace quill::home_server {

// HMAC-SHA-256 (RFC 2104; a key over 64 bytes is hashed first).
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);

// How long a proof's time stamp may be from the server's clock, either way.
inline constexpr std::uint64_t k_proof_window_ms = 300'000;

// Nonces of accepted proofs and when each may leave the cache.
struct NonceCache {
    static constexpr std::size_t k_capacity = 4096;
    std::unordered_map<std::string, std::uint64_t> expiry;  // nonce -> ms since the epoch
};

// The proof text a device sends: 64 lower-case hexadecimal digits of
// HMAC-SHA-256(token, device label "\n" ts "\n" nonce), `ts` as written.
std::string device_proof(std::string_view token, std::string_view ts, std::string_view nonce);

// True when `query` carries ts, nonce and proof pieces (the last of each
// kind counts) with a nonce of 16 to 64 letters and digits, a time stamp
// within the window of `now_ms`, a matching proof, and a nonce not yet in
// the cache; the nonce is then recorded. A full cache is first purged of
// entries whose proofs can no longer pass; still full, the proof is refused.
bool check_device_proof(std::string_view token, std::optional<std::string_view> query, std::uint64_t now_ms,
                        NonceCache& cache);

// True when a piece is exactly "hello=1" and no piece before the end of the
// walk begins with "proof=" (a proof piece ends the walk with false).
bool is_hello_query(std::optional<std::string_view> query);

// HMAC-SHA-256(token, host label "\n" nonce) as 64 lower-case hex digits.
std::string host_proof(std::string_view token, std::string_view nonce);

// The nonce of a text {"type":"home.challenge","nonce":...} whose nonce is 8
// to 64 ASCII letters and digits; none for anything else (malformed UTF-8
// included).
std::optional<std::string> read_challenge_nonce(std::string_view text);
// The same for a text already scanned (UTF-8 checked by the caller, as for
// every WebSocket text), so that a relayed text is read only once.
std::optional<std::string> read_challenge_nonce(const local_server::JsonScan& scan);

// The answer to a challenge: {"mac":"<host proof>","type":"home.proof"}.
std::string proof_answer(std::string_view token, std::string_view nonce);

}  // namespace quill::home_server

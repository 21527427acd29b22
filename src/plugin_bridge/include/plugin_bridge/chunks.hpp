// Chunked "asset.put" uploads through the plugin bridge. A plugin announces
// a file ("asset.put.begin"), sends it as numbered base64 chunks
// ("asset.put.chunk"), may ask where it stands ("asset.put.status") or give
// up ("asset.put.abort"), and finishes with "asset.put.end", which turns the
// chunks into one "asset.put" request for the page. Every chunk but the last
// covers a whole number of 3-byte groups, so the chunk texts joined in order
// are the base64 of the whole file; nothing is decoded.
//
// Not thread-safe by itself: the bridge calls these under its sessions lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base64.hpp"
#include "core/strict_json.hpp"

namespace quill::plugin_bridge {

inline constexpr std::uint64_t k_upload_max_size = 52'428'800;  // 50 MiB
inline constexpr std::uint64_t k_chunk_min = 3'072;
inline constexpr std::uint64_t k_chunk_max = 6'291'456;
inline constexpr std::uint64_t k_chunk_default = 3'145'728;
inline constexpr std::size_t k_uploads_per_session = 2;
inline constexpr std::chrono::seconds k_upload_idle_limit{600};

struct ChunkedUpload {
    std::string upload_id;
    std::string hash;                  // 1..128 bytes, passed on unchecked
    std::string name;                  // 1..200 bytes
    std::string mime;                  // 1..128 bytes
    std::optional<std::string> kind;   // 1..32 bytes
    std::optional<json::Json> tags;    // an array, as sent
    std::uint64_t size = 0;            // 1..k_upload_max_size
    std::uint64_t chunk_size = 0;      // a multiple of 3 in k_chunk_min..k_chunk_max
    std::uint64_t chunk_count = 0;     // size / chunk_size rounded up
    std::vector<std::optional<std::string>> slots;  // the chunks' base64 texts
    std::uint64_t received = 0;        // filled slots
    std::chrono::steady_clock::time_point last_activity;
};

using Uploads = std::map<std::string, ChunkedUpload, std::less<>>;

// A refusal the bridge writes as its error body.
struct UploadRefusal {
    unsigned status;
    std::string code;
    std::string message;
};
// A JSON text answered with 200.
struct UploadReply {
    std::string json;
};
// The assembled "asset.put" request, forwarded to the page in place of the
// end request.
struct UploadForward {
    std::string request;
};
using UploadOutcome = std::variant<UploadRefusal, UploadReply, UploadForward>;

bool is_chunked_upload_type(std::string_view type);

// Runs one upload request of `type` against the session's uploads. `body` is
// the parsed request (a chunk's data is moved out of it).
UploadOutcome handle_chunked_upload(Uploads& uploads, std::string_view type, json::Json& body,
                                    std::chrono::steady_clock::time_point now,
                                    std::chrono::milliseconds idle_limit = k_upload_idle_limit);

// Drops uploads whose last activity is `idle_limit` or more before `now`.
void expire_uploads(Uploads& uploads, std::chrono::steady_clock::time_point now,
                    std::chrono::milliseconds idle_limit = k_upload_idle_limit);

// The first `most` indices of the empty slots, ascending.
std::vector<std::uint64_t> missing_chunk_indices(const ChunkedUpload& upload, std::size_t most);

// A member that is a string which, trimmed of surrounding white space, is 1
// to `max_bytes` bytes long: the trimmed text. Anything else: none.
std::optional<std::string> bounded_text_field(const json::Json& object, std::string_view key, std::size_t max_bytes);

// A member that is a JSON integer representable as an unsigned 64-bit value.
std::optional<std::uint64_t> u64_field(const json::Json& object, std::string_view key);

}  // namespace quill::plugin_bridge

/*
 * Collects a file sent as numbered base64 pieces and joins them into one request for the page.
 * handle_chunked_upload picks a handler by type: begin adds an entry to the session's Uploads map,
 * chunk fills its slots in whatever order they arrive, status reports on them, and abort or a
 * successful end removes the entry. The received count has to agree with the filled slots, because
 * end compares it with chunk_count before the join reads every slot.
 */
#include "plugin_bridge/chunks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "local_server/text.hpp"
#include "local_server/uuid.hpp"

namespace quill::plugin_bridge {
namespace {

// Objects assembled here are written with their keys in byte order, which
// is what nlohmann::json's sorted map gives.
using SortedJson = nlohmann::json;

UploadRefusal bad_request(std::string message, unsigned status = 400) {
    return UploadRefusal{status, "bad_request", std::move(message)};
}
UploadRefusal too_large(std::string message) { return UploadRefusal{413, "too_large", std::move(message)}; }

UploadReply reply(const SortedJson& j) { return UploadReply{j.dump()}; }

// A reply written key by key, the keys given in byte order as the sorted
// map would write them. Every chunk's reply lists the chunks still missing,
// up to one per 3 KiB of a 50 MiB file: built as JSON values, those lists
// cost more than all the rest of an upload, so they go in as text.
class ReplyText {
public:
    ReplyText& value(std::string_view key, const SortedJson& v) {
        name(key);
        out_ += v.dump();
        return *this;
    }
    // The indices of the chunks received (or, with `received` false, not yet).
    ReplyText& indices(std::string_view key, const ChunkedUpload& u, bool received) {
        name(key);
        // At most as many digits as the largest index has, and a comma, each.
        const std::uint64_t listed = received ? u.received : u.chunk_count - u.received;
        // The capacity covers the brackets and the longest possible entries: with 3 of 12 chunks
        // listed it adds 3 * (2 + 1) + 2 = 11 bytes, while "[0,1,11]" takes 8.
        out_.reserve(out_.size() + listed * (std::to_string(u.chunk_count).size() + 1) + 2);
        out_ += '[';
        bool first = true;
        for (std::uint64_t i = 0; i < u.slots.size(); ++i) {
            if (u.slots[i].has_value() != received) continue;
            if (!first) out_ += ',';
            first = false;
            // A 64-bit index has at most 20 digits, so to_chars has room enough and its error code
            // is not consulted.
            char digits[24];
            const auto written = std::to_chars(digits, digits + sizeof digits, i);
            out_.append(digits, written.ptr);
        }
        out_ += ']';
        return *this;
    }
    // Call this last and after at least one key: name() writes the opening brace, and the text is
    // moved out of the builder here.
    UploadReply done() {
        out_ += '}';
        return UploadReply{std::move(out_)};
    }

private:
    void name(std::string_view key) {
        // An empty buffer marks the first key, which opens the object; later keys follow a comma.
        out_ += out_.empty() ? '{' : ',';
        out_ += SortedJson(std::string(key)).dump();
        out_ += ':';
    }
    std::string out_;
};

UploadOutcome begin(Uploads& uploads, const json::Json& body, std::chrono::steady_clock::time_point now,
                    std::chrono::milliseconds idle_limit) {
    auto hash = bounded_text_field(body, "hash", 128);
    if (!hash) return bad_request("hash is required");
    auto size = u64_field(body, "size");
    if (!size) return bad_request("size must be a number");
    if (*size == 0) return bad_request("an empty file has nothing to send");
    if (*size > k_upload_max_size)
        return too_large("a file may be at most " + std::to_string(k_upload_max_size) + " bytes");
    // Idle uploads go before the count is taken, so an abandoned one does not use up a place in
    // the session's limit.
    expire_uploads(uploads, now, idle_limit);
    if (uploads.size() >= k_uploads_per_session)
        return too_large("at most " + std::to_string(k_uploads_per_session) + " uploads at once; end or abort one");

    std::uint64_t chunk = k_chunk_default;
    // A chunkSize that is absent or not an unsigned integer leaves the default, and one out of
    // range is clamped, not refused. The plugin must therefore cut the file by the chunkSize in
    // the reply, not by the one it asked for.
    if (auto asked = u64_field(body, "chunkSize")) chunk = std::clamp(*asked, k_chunk_min, k_chunk_max);
    // Rounding down to a multiple of 3 keeps base64 padding out of every chunk but the last:
    // 10,000 becomes 9,999. k_chunk_min is itself a multiple of 3, so the result cannot fall below
    // it.
    chunk -= chunk % 3;

    ChunkedUpload u;
    u.upload_id = local_server::new_uuid_v4();
    u.hash = std::move(*hash);
    u.name = bounded_text_field(body, "name", 200).value_or("model.glb");
    u.mime = bounded_text_field(body, "mime", 128).value_or("model/gltf-binary");
    u.kind = bounded_text_field(body, "kind", 32);
    // Tags that are not an array are dropped without a refusal, and the assembled request then has
    // no tags key.
    if (auto tags = body.find("tags"); tags != body.end() && tags->is_array()) u.tags = *tags;
    u.size = *size;
    u.chunk_size = chunk;
    // Rounds up without adding to size first: 7,000,000 bytes in chunks of 3,145,728 make 2 full
    // chunks and a remainder, so 3. The smallest chunk size bounds the slots at 17,067 for a 50
    // MiB file.
    u.chunk_count = *size / chunk + (*size % chunk != 0);
    u.slots.resize(u.chunk_count);
    u.last_activity = now;

    SortedJson r{{"ok", true},
                 {"uploadId", u.upload_id},
                 {"chunkSize", u.chunk_size},
                 {"chunks", u.chunk_count},
                 {"size", u.size},
                 {"have", SortedJson::array()}};
    // The key is a copy, so the stored upload keeps its own upload_id after the moves. The reply
    // above is built before u is moved from.
    std::string id = u.upload_id;
    uploads.emplace(std::move(id), std::move(u));
    return reply(r);
}

UploadOutcome chunk(Uploads& uploads, json::Json& body, std::chrono::steady_clock::time_point now) {
    auto id = bounded_text_field(body, "uploadId", 128);
    if (!id) return bad_request("uploadId is required");
    auto index = u64_field(body, "index");
    if (!index) return bad_request("index must be a number");
    auto data = body.find("data");
    if (data == body.end() || !data->is_string()) return bad_request("data must be base64 text");
    auto it = uploads.find(*id);
    if (it == uploads.end()) return bad_request("unknown upload; begin again", 404);
    ChunkedUpload& u = it->second;
    // Renewed before the index and data are checked, so even a refused chunk keeps the upload from
    // expiring.
    u.last_activity = now;
    if (*index >= u.chunk_count)
        return bad_request("chunk " + std::to_string(*index) + " is past the end: this upload has " +
                           std::to_string(u.chunk_count) + " chunks");
    // The last chunk holds only what is left: for 7,000,000 bytes in chunks of 3,145,728, index 2
    // must bring 7,000,000 - 6,291,456 = 708,544 bytes. The bound check above keeps this
    // subtraction from wrapping.
    const std::uint64_t n = *index + 1 == u.chunk_count ? u.size - *index * u.chunk_size : u.chunk_size;
    std::string& text = data->get_ref<std::string&>();
    // assemble_asset_put later pastes this text between quotes unescaped, so it relies on this
    // check. A refusal here leaves an earlier text in the slot untouched.
    if (!has_base64_shape(text, n))
        return bad_request("chunk " + std::to_string(*index) + " must be the base64 of " + std::to_string(n) +
                           " bytes");
    auto& slot = u.slots[*index];
    // Only an empty slot raises the count; a chunk sent again replaces the old text and is not
    // counted twice.
    if (!slot) ++u.received;
    slot = std::move(text);
    return ReplyText()
        .value("chunks", u.chunk_count)
        .indices("missing", u, false)
        .value("ok", true)
        .value("received", u.received)
        .value("uploadId", u.upload_id)
        .done();
}

UploadOutcome status(Uploads& uploads, const json::Json& body, std::chrono::steady_clock::time_point now) {
    auto id = bounded_text_field(body, "uploadId", 128);
    if (!id) return bad_request("uploadId is required");
    auto it = uploads.find(*id);
    if (it == uploads.end()) return bad_request("unknown upload; begin again", 404);
    ChunkedUpload& u = it->second;
    u.last_activity = now;
    return ReplyText()
        .value("chunkSize", u.chunk_size)
        .value("chunks", u.chunk_count)
        .indices("have", u, true)
        .indices("missing", u, false)
        .value("ok", true)
        .value("size", u.size)
        .value("uploadId", u.upload_id)
        .done();
}

UploadOutcome abort_upload(Uploads& uploads, const json::Json& body) {
    auto id = bounded_text_field(body, "uploadId", 128);
    if (!id) return bad_request("uploadId is required");
    // An unknown id is answered with ok as well, so an abort can be repeated.
    if (auto it = uploads.find(*id); it != uploads.end()) uploads.erase(it);
    return reply(SortedJson{{"ok", true}});
}

// The "asset.put" request with its keys in byte order: data, hash, kind,
// mime, name, tags, type, v. The chunk texts go in as they are (base64 needs
// no escaping); the other texts through the JSON writer.
std::string assemble_asset_put(ChunkedUpload& u) {
    const std::string hash = SortedJson(u.hash).dump();
    const std::string kind = u.kind ? SortedJson(*u.kind).dump() : std::string();
    const std::string mime = SortedJson(u.mime).dump();
    const std::string name = SortedJson(u.name).dump();
    const std::string tags = u.tags ? u.tags->dump() : std::string();
    std::string out;
    // The fixed keys and punctuation come to 76 bytes with kind and tags present, so 96 covers
    // them and the buffer need not grow while large chunks are copied.
    out.reserve(base64_length(u.size) + hash.size() + kind.size() + mime.size() + name.size() + tags.size() + 96);
    out += "{\"data\":\"";
    // Every slot must be filled, as it is dereferenced without a test; end makes sure of that
    // before calling.
    for (auto& slot : u.slots) {
        out += *slot;
        std::string().swap(*slot);  // let go of each chunk as soon as it is copied
    }
    out += "\",\"hash\":";
    out += hash;
    if (u.kind) out += ",\"kind\":" + kind;
    out += ",\"mime\":" + mime;
    out += ",\"name\":" + name;
    if (u.tags) out += ",\"tags\":" + tags;
    out += ",\"type\":\"asset.put\",\"v\":1}";
    return out;
}

UploadOutcome end(Uploads& uploads, const json::Json& body) {
    auto id = bounded_text_field(body, "uploadId", 128);
    if (!id) return bad_request("uploadId is required");
    auto it = uploads.find(*id);
    if (it == uploads.end()) return bad_request("unknown upload; begin again", 404);
    ChunkedUpload& u = it->second;
    // An early end leaves the upload in place, so the plugin can send the rest and end again. The
    // message gives the full count but at most 16 indices: with 1 and 3 absent it reads "2
    // chunk(s) still missing: [1, 3]".
    if (u.received != u.chunk_count) {
        const auto first = missing_chunk_indices(u, 16);
        std::string list;
        for (std::size_t i = 0; i < first.size(); ++i) list += (i ? ", " : "") + std::to_string(first[i]);
        return bad_request(std::to_string(u.chunk_count - u.received) + " chunk(s) still missing: [" + list + "]");
    }
    // u refers into the map entry, so its contents are moved out before the erase destroys it.
    // From here the id is unknown, and a second end gets 404.
    ChunkedUpload done = std::move(u);
    uploads.erase(it);
    return UploadForward{assemble_asset_put(done)};
}

}  // namespace

// Keep this list in step with the dispatch in handle_chunked_upload; a type named only here would
// end in its final refusal.
bool is_chunked_upload_type(std::string_view t) {
    return t == "asset.put.begin" || t == "asset.put.chunk" || t == "asset.put.status" || t == "asset.put.end" ||
           t == "asset.put.abort";
}

UploadOutcome handle_chunked_upload(Uploads& uploads, std::string_view type, json::Json& body,
                                    std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle_limit) {
    // With an empty object in place of any other JSON value, the handlers can look up members and
    // answer with their usual "is required" refusals.
    if (!body.is_object()) body = json::Json::object();
    if (type == "asset.put.begin") return begin(uploads, body, now, idle_limit);
    if (type == "asset.put.chunk") return chunk(uploads, body, now);
    if (type == "asset.put.status") return status(uploads, body, now);
    if (type == "asset.put.abort") return abort_upload(uploads, body);
    if (type == "asset.put.end") return end(uploads, body);
    return bad_request("unknown upload request");
}

void expire_uploads(Uploads& uploads, std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle_limit) {
    std::erase_if(uploads, [&](const auto& e) { return now - e.second.last_activity >= idle_limit; });
}

std::vector<std::uint64_t> missing_chunk_indices(const ChunkedUpload& u, std::size_t most) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < u.slots.size() && out.size() < most; ++i)
        if (!u.slots[i]) out.push_back(i);
    return out;
}

// The limit counts bytes after trimming, and a longer text is rejected, not cut. Callers decide
// what that means: begin refuses an overlong hash but gives an overlong name its default.
std::optional<std::string> bounded_text_field(const json::Json& object, std::string_view key, std::size_t max_bytes) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto trimmed = trim_unicode_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty() || trimmed.size() > max_bytes) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::uint64_t> u64_field(const json::Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A value held as signed passes when it is not negative; -1 or 1.5 gives none.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace quill::plugin_bridge

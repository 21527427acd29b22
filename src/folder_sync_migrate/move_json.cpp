/*
 * Turns the marker, reports and listings of a folder move into JSON, and reads markers and copy
 * requests back. The marker and its items are written key by key, while the smaller records go
 * through json::encode. Reading goes through json::decode, so a marker written by to_json reads
 * back only while both sides agree on keys and shapes.
 */
#include "folder_sync_migrate/move_json.hpp"

#include <array>
#include <initializer_list>
#include <vector>

namespace quill::json {

// Accepts exactly a two-element array of seconds and nanoseconds: [5, 250] decodes, while [5]
// fails with "invalid length 1". The first bad part ends the decoding with its own error.
template <>
Result<folder_sync_migrate::MTime> decode<folder_sync_migrate::MTime>(const Json& j) {
    if (!j.is_array()) return fail(invalid_type(j, "a sequence"));
    if (j.size() != 2) return fail("invalid length " + std::to_string(j.size()) + ", expected a tuple of size 2");
    auto seconds = decode<std::uint64_t>(j[0]);
    if (!seconds) return fail(seconds.error());
    auto nanos = decode<std::uint32_t>(j[1]);
    if (!nanos) return fail(nanos.error());
    // modified_time_of yields only nanoseconds below this limit, so a larger value could never
    // equal the time of a real file.
    if (*nanos >= 1'000'000'000u)
        return fail("invalid value: integer `" + std::to_string(*nanos) + "`, expected nanoseconds below 1000000000");
    return folder_sync_migrate::MTime{*seconds, *nanos};
}

}  // namespace quill::json

namespace quill::folder_sync_migrate {
using json::Json;

namespace {

// ----- writing records -------------------------------------------------------

Json item_json(const CopyItem& item) {
    Json j = Json::object();
    j["rel"] = item.rel;
    j["onConflict"] = json::enum_name(item.on_conflict);
    j["removeAfter"] = item.remove_after;
    j["disposable"] = item.disposable;
    return j;
}

Json item_json(const MarkerItem& item) {
    Json j = Json::object();
    j["item"] = item_json(item.item);
    j["outcome"] = json::enum_name(item.outcome);
    // An unset optional is written as null instead of being left out, so each item record carries
    // the same set of keys.
    j["destRel"] = item.dest_rel ? Json(*item.dest_rel) : Json(nullptr);
    j["created"] = item.created;
    j["size"] = item.size;
    // Must stay in the order seconds, nanoseconds, the shape that decode<MTime> takes.
    j["mtime"] = item.mtime ? Json::array({item.mtime->seconds, item.mtime->nanoseconds}) : Json(nullptr);
    j["hash"] = item.hash ? Json(*item.hash) : Json(nullptr);
    return j;
}

}  // namespace

Json to_json(const Marker& m) {
    Json items = Json::array();
    for (const auto& item : m.items) items.push_back(item_json(item));
    Json j = Json::object();
    j["version"] = m.version;
    j["projectId"] = m.project_id;
    j["from"] = m.from;
    j["to"] = m.to;
    j["phase"] = json::enum_name(m.phase);
    j["items"] = std::move(items);
    j["createdDirs"] = m.created_dirs;
    j["pruneDirs"] = m.prune_dirs;
    j["meta"] = m.meta;
    return j;
}

Json to_json(const Progress& p) { return json::encode(p); }
Json to_json(const CopyReport& r) { return json::encode(r); }
Json to_json(const CommitReport& r) { return json::encode(r); }
Json to_json(const ListedFile& f) { return json::encode(f); }
Json to_json(const std::vector<ListedFile>& files) { return json::encode(files); }

// Goes through the Marker overload, so a marker looks the same in a list as alone. No markers
// gives an empty array, not null.
Json to_json(const std::vector<Marker>& markers) {
    Json out = Json::array();
    for (const auto& m : markers) out.push_back(to_json(m));
    return out;
}

Result<Marker> marker_from_json(const Json& j) { return json::decode<Marker>(j); }

Result<CopyRequest> copy_request_from_json(const Json& j) { return json::decode<CopyRequest>(j); }

}  // namespace quill::folder_sync_migrate

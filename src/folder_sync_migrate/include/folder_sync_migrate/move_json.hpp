// JSON form of the Folder Sync records.
//
// Encoding keeps the members in their declared order (move_records.hpp).
// Decoding follows the strict reader of the page's input: members by
// camelCase key, unknown keys ignored, members with a default may be left
// out, and the array form (members in declared order) is accepted too.
// Mismatches read like the reader's own ("missing field `rel`", "unknown
// variant `copy`, expected one of `overwrite`, `skip`, `keep_both`").
//
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "folder_sync_migrate/move_records.hpp"

namespace quill::folder_sync_migrate {

json::Json to_json(const Marker& marker);
json::Json to_json(const Progress& progress);
json::Json to_json(const CopyReport& report);
json::Json to_json(const CommitReport& report);
json::Json to_json(const ListedFile& file);
json::Json to_json(const std::vector<Marker>& markers);
json::Json to_json(const std::vector<ListedFile>& files);

Result<Marker> marker_from_json(const json::Json& value);
Result<CopyRequest> copy_request_from_json(const json::Json& value);

// The marker file's text: to_json(marker) as the JSON library prints it with
// two-space indentation (invalid UTF-8 replaced), no final line break.
std::string marker_text(const Marker& marker);

// marker_text of one move's marker, written again and again: each item's
// text is kept with a copy of the item it was printed from, and printed
// again only when the item differs from that copy. Not thread-safe.
class MarkerTextCache {
public:
    // Byte for byte marker_text(marker); valid until the next call.
    const std::string& text(const Marker& marker);

private:
    std::vector<MarkerItem> printed_;
    std::vector<std::string> texts_;
    std::string out_;
};

}  // namespace quill::folder_sync_migrate

// The records of a Folder Sync move: what the page asks for, what the marker
// file keeps of every item, and what the commands reply.
//
// persistent format: never renumber. The marker file (doc/folder-sync-marker.md)
// holds Marker, MarkerItem and CopyItem with their members in the order
// declared here; move_json.cpp writes and reads them in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "core/strict_json.hpp"

namespace quill::folder_sync_migrate {

// What to do when an item's destination already exists.
enum class ConflictPolicy { overwrite, skip, keep_both };

// How far an item got.
enum class ItemOutcome { pending, copied, identical, skipped, missing };

enum class MovePhase { copying, copied, removing };

// A modification time since 1970-01-01 UTC; nanoseconds below 1e9.
struct MTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const MTime&, const MTime&) = default;
};

}  // namespace quill::folder_sync_migrate

namespace quill::json {
template <>
inline constexpr auto enum_names<folder_sync_migrate::ConflictPolicy> = names_of<folder_sync_migrate::ConflictPolicy>(
    {{folder_sync_migrate::ConflictPolicy::overwrite, "overwrite"},
     {folder_sync_migrate::ConflictPolicy::skip, "skip"},
     {folder_sync_migrate::ConflictPolicy::keep_both, "keep_both"}});
template <>
inline constexpr auto enum_names<folder_sync_migrate::ItemOutcome> =
    names_of<folder_sync_migrate::ItemOutcome>({{folder_sync_migrate::ItemOutcome::pending, "pending"},
                                        {folder_sync_migrate::ItemOutcome::copied, "copied"},
                                        {folder_sync_migrate::ItemOutcome::identical, "identical"},
                                        {folder_sync_migrate::ItemOutcome::skipped, "skipped"},
                                        {folder_sync_migrate::ItemOutcome::missing, "missing"}});
template <>
inline constexpr auto enum_names<folder_sync_migrate::MovePhase> =
    names_of<folder_sync_migrate::MovePhase>({{folder_sync_migrate::MovePhase::copying, "copying"},
                                      {folder_sync_migrate::MovePhase::copied, "copied"},
                                      {folder_sync_migrate::MovePhase::removing, "removing"}});
// A modification time as [seconds, nanoseconds], nanoseconds below 10^9.
template <>
Result<folder_sync_migrate::MTime> decode<folder_sync_migrate::MTime>(const Json& value);
}  // namespace quill::json

namespace quill::folder_sync_migrate {

// One file of the move, as the page sends it.
struct CopyItem {
    std::string rel;  // relative to the old folder, "/"-separated
    ConflictPolicy on_conflict = ConflictPolicy::overwrite;
    bool remove_after = false;  // remove the old copy at commit
    bool disposable = false;    // ... even when the item was skipped
    friend bool operator==(const CopyItem&, const CopyItem&) = default;

    static constexpr std::string_view json_name = "CopyItem";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("rel", &CopyItem::rel), json::field("onConflict", &CopyItem::on_conflict),
        json::field_or_default("removeAfter", &CopyItem::remove_after),
        json::field_or_default("disposable", &CopyItem::disposable));
};

// One item's state in the marker.
struct MarkerItem {
    CopyItem item;
    ItemOutcome outcome = ItemOutcome::pending;
    std::optional<std::string> dest_rel;  // relative to the new folder, slash form
    bool created = false;  // nothing at all was at the destination before this move wrote it
    std::uint64_t size = 0;
    std::optional<MTime> mtime;
    std::optional<std::string> hash;  // SHA-256, 64 lower-case hex digits
    friend bool operator==(const MarkerItem&, const MarkerItem&) = default;

    static constexpr std::string_view json_name = "MarkerItem";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("item", &MarkerItem::item), json::field("outcome", &MarkerItem::outcome),
        json::field("destRel", &MarkerItem::dest_rel), json::field("created", &MarkerItem::created),
        json::field("size", &MarkerItem::size), json::field("mtime", &MarkerItem::mtime),
        json::field("hash", &MarkerItem::hash));
};

struct Marker {
    std::uint32_t version = 1;
    std::string project_id;
    std::string from;  // the old folder, as the page gave it
    std::string to;    // the new folder, as the page gave it
    MovePhase phase = MovePhase::copying;
    std::vector<MarkerItem> items;
    std::vector<std::string> created_dirs;  // relative to `to`, shallow before deep
    std::vector<std::string> prune_dirs;    // relative to `from`
    json::Json meta;                        // the page's own data, kept unchanged

    static constexpr std::string_view json_name = "Marker";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("version", &Marker::version), json::field("projectId", &Marker::project_id),
        json::field("from", &Marker::from), json::field("to", &Marker::to), json::field("phase", &Marker::phase),
        json::field("items", &Marker::items), json::field("createdDirs", &Marker::created_dirs),
        json::field("pruneDirs", &Marker::prune_dirs), json::field_or_default("meta", &Marker::meta));
};

// The copy command's `request` argument.
struct CopyRequest {
    std::string project_id;
    std::string from;
    std::string to;
    std::vector<CopyItem> items;
    std::vector<std::string> prune_dirs;
    json::Json meta;

    static constexpr std::string_view json_name = "CopyRequest";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("projectId", &CopyRequest::project_id), json::field("from", &CopyRequest::from),
        json::field("to", &CopyRequest::to), json::field("items", &CopyRequest::items),
        json::field_or_default("pruneDirs", &CopyRequest::prune_dirs),
        json::field_or_default("meta", &CopyRequest::meta));
};

// One message on the copy's progress channel, after each item.
struct Progress {
    std::uint64_t done = 0;   // items handled, this one included
    std::uint64_t total = 0;  // items in the request
    std::uint64_t bytes = 0;  // bytes copied so far, this item included
    std::string rel;          // the item's rel as requested

    static constexpr auto json_fields =
        std::make_tuple(json::field("done", &Progress::done), json::field("total", &Progress::total),
                        json::field("bytes", &Progress::bytes), json::field("rel", &Progress::rel));
};

struct CopyReport {
    std::uint64_t copied = 0;
    std::uint64_t identical = 0;
    std::uint64_t skipped = 0;
    std::uint64_t missing = 0;
    std::vector<std::pair<std::string, std::string>> renamed;  // (rel as requested, new dest in slash form)
    std::uint64_t bytes = 0;

    static constexpr auto json_fields = std::make_tuple(
        json::field("copied", &CopyReport::copied), json::field("identical", &CopyReport::identical),
        json::field("skipped", &CopyReport::skipped), json::field("missing", &CopyReport::missing),
        json::field("renamed", &CopyReport::renamed), json::field("bytes", &CopyReport::bytes));
};

struct CommitReport {
    std::uint64_t removed = 0;
    std::vector<std::string> changed;  // old files edited since they were copied; they stay
    std::vector<std::string> kept;     // old files that stay by rule

    static constexpr auto json_fields =
        std::make_tuple(json::field("removed", &CommitReport::removed), json::field("changed", &CommitReport::changed),
                        json::field("kept", &CommitReport::kept));
};

// One file of a listing.
struct ListedFile {
    std::string rel;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;

    static constexpr auto json_fields =
        std::make_tuple(json::field("rel", &ListedFile::rel), json::field("size", &ListedFile::size),
                        json::field("mtimeMs", &ListedFile::mtime_ms));
};

}  // namespace quill::folder_sync_migrate

#include "folder_sync_migrate/move_json.hpp"

#include <array>
#include <initializer_list>
#include <vector>

namespace quill::folder_sync {
using json::Json;

namespace {

// ----- enumerations ----------------------------------------------------------

template <class E, std::size_t N>
struct EnumNames {
    std::array<std::pair<E, std::string_view>, N> names;

    std::string_view name(E value) const {
        for (const auto& [v, n] : names)
            if (v == value) return n;
        return names[0].second;
    }

    Result<E> parse(const Json& j) const {
        if (!j.is_string()) return fail(json::invalid_type(j, "a string"));
        const auto& text = j.get_ref<const std::string&>();
        for (const auto& [v, n] : names)
            if (n == text) return v;
        std::string expected;
        for (const auto& [v, n] : names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
        return fail("unknown variant `" + text + "`, expected one of " + expected);
    }
};

constexpr EnumNames<ConflictPolicy, 3> k_policies{{{{ConflictPolicy::overwrite, "overwrite"},
                                                    {ConflictPolicy::skip, "skip"},
                                                    {ConflictPolicy::keep_both, "keep_both"}}}};
constexpr EnumNames<ItemOutcome, 5> k_outcomes{{{{ItemOutcome::pending, "pending"},
                                                 {ItemOutcome::copied, "copied"},
                                                 {ItemOutcome::identical, "identical"},
                                                 {ItemOutcome::skipped, "skipped"},
                                                 {ItemOutcome::missing, "missing"}}}};
constexpr EnumNames<MovePhase, 3> k_phases{
    {{{MovePhase::copying, "copying"}, {MovePhase::copied, "copied"}, {MovePhase::removing, "removing"}}}};

// ----- reading records -------------------------------------------------------

Result<CopyItem> read_copy_item(const Json& j);
Result<MarkerItem> read_marker_item(const Json& j);

Result<MTime> read_mtime(const Json& j) {
    if (!j.is_array()) return fail(json::invalid_type(j, "a sequence"));
    if (j.size() != 2) return fail("invalid length " + std::to_string(j.size()) + ", expected a tuple of size 2");
    auto seconds = json::decode<std::uint64_t>(j[0]);
    if (!seconds) return fail(seconds.error());
    auto nanos = json::decode<std::uint32_t>(j[1]);
    if (!nanos) return fail(nanos.error());
    if (*nanos >= 1'000'000'000u)
        return fail("invalid value: integer `" + std::to_string(*nanos) + "`, expected nanoseconds below 1000000000");
    return MTime{*seconds, *nanos};
}

template <class T>
Result<T> read_value(const Json& j) {
    if constexpr (std::is_same_v<T, ConflictPolicy>) return k_policies.parse(j);
    else if constexpr (std::is_same_v<T, ItemOutcome>) return k_outcomes.parse(j);
    else if constexpr (std::is_same_v<T, MovePhase>) return k_phases.parse(j);
    else if constexpr (std::is_same_v<T, CopyItem>) return read_copy_item(j);
    else if constexpr (std::is_same_v<T, MarkerItem>) return read_marker_item(j);
    else if constexpr (std::is_same_v<T, std::optional<MTime>>) {
        if (j.is_null()) return T{};
        auto t = read_mtime(j);
        if (!t) return fail(t.error());
        return T{*t};
    } else if constexpr (std::is_same_v<T, std::vector<CopyItem>> || std::is_same_v<T, std::vector<MarkerItem>>) {
        if (!j.is_array()) return fail(json::invalid_type(j, "a sequence"));
        T out;
        out.reserve(j.size());
        for (const auto& e : j) {
            auto v = read_value<typename T::value_type>(e);
            if (!v) return fail(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    } else {
        return json::decode<T>(j);
    }
}

// Reads one record, as an object by key or as an array in member order.
class RecordReader {
public:
    RecordReader(const Json& value, std::string_view name, std::initializer_list<std::string_view> keys)
        : value_(value), name_(name), keys_(keys) {
        if (value.is_array()) {
            if (value.size() != keys_.size())
                error_ = "invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(name) +
                         " with " + std::to_string(keys_.size()) + " elements";
        } else if (!value.is_object()) {
            error_ = json::invalid_type(value, "struct " + std::string(name));
        }
    }

    // The member at `index`, which must be there.
    template <class T>
    void required(std::size_t index, T& out) {
        read(index, out, false);
    }
    // The member at `index`; `out` keeps its value when it is absent.
    template <class T>
    void defaulted(std::size_t index, T& out) {
        read(index, out, true);
    }

    Status status() const {
        if (error_.empty()) return {};
        return fail(error_);
    }

private:
    template <class T>
    void read(std::size_t index, T& out, bool may_be_missing) {
        if (!error_.empty()) return;
        const Json* member = nullptr;
        const std::string_view key = keys_[index];
        if (value_.is_array()) {
            member = &value_[index];
        } else if (auto it = value_.find(std::string(key)); it != value_.end()) {
            member = &*it;
        }
        if (!member) {
            if (!may_be_missing) error_ = "missing field `" + std::string(key) + "`";
            return;
        }
        auto v = read_value<T>(*member);
        if (!v) error_ = std::move(v.error());
        else out = std::move(*v);
    }

    const Json& value_;
    std::string_view name_;
    std::vector<std::string_view> keys_;  // the callers' literals
    std::string error_;
};

Result<CopyItem> read_copy_item(const Json& j) {
    CopyItem out;
    RecordReader r(j, "CopyItem", {"rel", "onConflict", "removeAfter", "disposable"});
    r.required(0, out.rel);
    r.required(1, out.on_conflict);
    r.defaulted(2, out.remove_after);
    r.defaulted(3, out.disposable);
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<MarkerItem> read_marker_item(const Json& j) {
    MarkerItem out;
    RecordReader r(j, "MarkerItem", {"item", "outcome", "destRel", "created", "size", "mtime", "hash"});
    r.required(0, out.item);
    r.required(1, out.outcome);
    r.defaulted(2, out.dest_rel);
    r.required(3, out.created);
    r.required(4, out.size);
    r.defaulted(5, out.mtime);
    r.defaulted(6, out.hash);
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

// ----- writing records -------------------------------------------------------

Json item_json(const CopyItem& item) {
    Json j = Json::object();
    j["rel"] = item.rel;
    j["onConflict"] = k_policies.name(item.on_conflict);
    j["removeAfter"] = item.remove_after;
    j["disposable"] = item.disposable;
    return j;
}

Json item_json(const MarkerItem& item) {
    Json j = Json::object();
    j["item"] = item_json(item.item);
    j["outcome"] = k_outcomes.name(item.outcome);
    j["destRel"] = item.dest_rel ? Json(*item.dest_rel) : Json(nullptr);
    j["created"] = item.created;
    j["size"] = item.size;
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
    j["phase"] = k_phases.name(m.phase);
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

Json to_json(const std::vector<Marker>& markers) {
    Json out = Json::array();
    for (const auto& m : markers) out.push_back(to_json(m));
    return out;
}

Result<Marker> marker_from_json(const Json& j) {
    Marker out;
    RecordReader r(j, "Marker",
                   {"version", "projectId", "from", "to", "phase", "items", "createdDirs", "pruneDirs", "meta"});
    r.required(0, out.version);
    r.required(1, out.project_id);
    r.required(2, out.from);
    r.required(3, out.to);
    r.required(4, out.phase);
    r.required(5, out.items);
    r.required(6, out.created_dirs);
    r.required(7, out.prune_dirs);
    r.defaulted(8, out.meta);
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<CopyRequest> copy_request_from_json(const Json& j) {
    CopyRequest out;
    RecordReader r(j, "CopyRequest", {"projectId", "from", "to", "items", "pruneDirs", "meta"});
    r.required(0, out.project_id);
    r.required(1, out.from);
    r.required(2, out.to);
    r.required(3, out.items);
    r.defaulted(4, out.prune_dirs);
    r.defaulted(5, out.meta);
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

std::string marker_text(const Marker& marker) {
    return to_json(marker).dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quill::folder_sync

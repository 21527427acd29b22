/*
 * Keeps JSON objects in memory, backed by one file each, and serves them to the page by resource
 * id and to the back end by name. The plugin maps a checked file path to an id, and the resource
 * table owns the store behind that id, so one file has one open store until the page closes it.
 * Changes go through the store's own lock and, with auto-save, are written before that lock is
 * released. The plugin's lock is taken before the table's or a store's, and that order must be
 * kept.
 */
#include "shell/plugins/store.hpp"

#include "shell/scope/file_bytes.hpp"

namespace shell::plugins {
namespace fs = std::filesystem;

quill::Result<Json> read_store_file(const fs::path& path) {
    auto bytes = scope::read_file_bytes(path);
    if (!bytes) {
        // Only a missing file counts as empty; other read errors are reported, so that a later
        // save does not replace a file that merely could not be read.
        if (bytes.error() == std::errc::no_such_file_or_directory) return Json::object();
        return quill::fail("failed to read store " + path.string() + ": " + quill::io_error_text(bytes.error()));
    }
    auto parsed = quill::json::parse_strict(*bytes);
    if (!parsed) return quill::fail("failed to deserialize store: " + parsed.error());
    if (!parsed->is_object()) return quill::fail("failed to deserialize store: " + quill::json::invalid_type(*parsed, "a map"));
    return std::move(*parsed);
}

quill::IoResult<> write_store_file(const fs::path& path, const Json& values) {
    std::error_code ec;
    // A store name may contain folders, as in "sub/a.json", and these need not exist before the
    // first save.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    return quill::write_file_atomic(path, values.dump(2), 0600);
}

// Works on the name alone and does not touch the disk. Both the page's commands and value() go
// through it, so they agree on which names are allowed and on the key used in open_.
quill::Result<fs::path> store_file_path(const fs::path& data_dir, std::string_view name, const ReservedNames& reserved) {
    auto refuse = [&] { return quill::fail("store path not allowed: " + std::string(name)); };
    const fs::path rel(name);
    if (name.empty() || rel.is_absolute() || data_dir.empty()) return refuse();
    for (const auto& part : rel) {
        const std::string p = part.string();
        // The first-character test covers ".", ".." and hidden names at any depth. An empty part
        // comes from a trailing slash, as in "a/".
        if (p.empty() || p[0] == '.') return refuse();
    }
    const std::string first = rel.begin()->string();
    for (const auto& r : reserved.folders)
        if (first == r) return refuse();
    // Reserved file names apply only to a name of a single part: with "a.json" reserved, "a.json"
    // is refused but "sub/a.json" is not.
    if (std::next(rel.begin()) == rel.end())
        for (const auto& r : reserved.files)
            if (first == r) return refuse();
    return data_dir / rel;
}

std::optional<Json> Store::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return *it;
}

// The caller must hold mutex_: this reads values_ without locking, and taking the non-recursive
// mutex again would deadlock.
quill::Status Store::changed() const {
    if (!auto_save_) return {};
    if (auto r = write_store_file(file_, values_); !r) return quill::fail("failed to save store: " + quill::io_error_text(r.error()));
    return {};
}

quill::Status Store::set(std::string_view key, Json value) {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(value);
    return changed();
}

quill::Result<bool> Store::erase(std::string_view key) {
    std::lock_guard lock(mutex_);
    const bool existed = values_.erase(std::string(key)) > 0;
    // Erasing an absent key changes nothing, so no write is made.
    if (existed)
        if (auto r = changed(); !r) return quill::fail(r.error());
    return existed;
}

quill::Status Store::clear() {
    std::lock_guard lock(mutex_);
    values_ = Json::object();
    return changed();
}

quill::Status Store::reset() {
    std::lock_guard lock(mutex_);
    // Replaces the whole object, so keys that are not among the defaults disappear.
    values_ = defaults_;
    return changed();
}

// A failed read returns before values_ is touched. The defaults are not merged in again, so a
// missing file leaves the store empty.
quill::Status Store::reload() {
    auto fresh = read_store_file(file_);
    if (!fresh) return quill::fail(fresh.error());
    std::lock_guard lock(mutex_);
    values_ = std::move(*fresh);
    return {};
}

quill::Status Store::save() const {
    std::lock_guard lock(mutex_);
    if (auto r = write_store_file(file_, values_); !r) return quill::fail("failed to save store: " + quill::io_error_text(r.error()));
    return {};
}

Json Store::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// The caller must hold the plugin's mutex_. Closing a resource does not tell this map, so a stale
// id is noticed here, when the table no longer knows it, and dropped; the next load then opens a
// new store.
std::shared_ptr<Store> StorePlugin::open_store(const fs::path& file) {
    auto it = open_.find(file);
    if (it == open_.end()) return nullptr;
    auto s = resources_.get<Store>(it->second);
    if (!s) {
        open_.erase(it);  // closed by the page
        return nullptr;
    }
    return *s;
}

quill::Result<std::optional<Json>> StorePlugin::value(std::string_view name, std::string_view key) {
    auto file = store_file_path(data_dir_, name, reserved_);
    if (!file) return quill::fail(file.error());
    {
        std::lock_guard lock(mutex_);
        // An open store's answer is final: a key the page deleted without saving is reported as
        // absent, even if the file still has it.
        if (auto s = open_store(*file)) return s->get(key);
    }
    auto values = read_store_file(*file);
    if (!values) return quill::fail(values.error());
    auto it = values->find(std::string(key));
    if (it == values->end()) return std::optional<Json>{};
    return std::optional<Json>{*it};
}

namespace {

struct LoadOptions {
    std::optional<Json> defaults;
    std::optional<bool> autoSave;
    static constexpr std::string_view json_name = "StoreOptions";
    static constexpr auto json_fields = std::make_tuple(quill::json::field("defaults", &LoadOptions::defaults),
                                                        quill::json::field("autoSave", &LoadOptions::autoSave));
};

}  // namespace

PluginResult StorePlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    auto arg_str = [&](std::string_view key) { return quill::take_arg<std::string>(c.payload, cmd, key); };
    auto rid_store = [&]() -> quill::Result<std::shared_ptr<Store>> {
        auto rid = quill::take_arg<ResourceId>(c.payload, cmd, "rid");
        if (!rid) return quill::fail(rid.error());
        return resources_.get<Store>(*rid);
    };
    auto done = [](quill::Status s) -> PluginResult { return s ? reply(nullptr) : error(s.error()); };

    if (cmd == "load" || cmd == "get_store") {
        auto path = arg_str("path");
        if (!path) return error(path.error());
        auto file = store_file_path(data_dir_, *path, reserved_);
        if (!file) return error(file.error());
        // Held from the lookup to the insertion into open_, so two loads of one file at the same
        // time cannot create two stores.
        std::lock_guard lock(mutex_);
        // For a store that is already open, `options` are not looked at; its first defaults and
        // auto-save setting stay.
        if (auto s = open_store(*file)) return reply(open_.at(*file));
        if (cmd == "get_store") return reply(nullptr);
        auto options = quill::take_arg<std::optional<LoadOptions>>(c.payload, cmd, "options");
        if (!options) return error(options.error());
        Json defaults = Json::object();
        bool auto_save = true;
        if (*options) {
            if ((*options)->defaults) {
                if (!(*options)->defaults->is_object()) return error("invalid args `options` for command `load`: defaults must be an object");
                defaults = *(*options)->defaults;
            }
            if ((*options)->autoSave) auto_save = *(*options)->autoSave;
        }
        auto values = read_store_file(*file);
        if (!values) return error(values.error());
        // The file's values win over the defaults: defaults {"theme":"light","size":12} with a
        // file {"theme":"dark"} give {"theme":"dark","size":12}. Nothing is written at this point.
        Json merged = defaults;
        for (auto it = values->begin(); it != values->end(); ++it) merged[it.key()] = it.value();
        const ResourceId rid = resources_.add(std::make_shared<Store>(*file, std::move(merged), defaults, auto_save));
        open_[*file] = rid;
        return reply(rid);
    }

    static constexpr std::string_view known[] = {"set", "get", "has", "delete", "clear", "reset", "keys",
                                                 "values", "entries", "length", "reload", "save"};
    bool mine = false;
    for (auto k : known) mine |= k == cmd;
    // Also guards the end of this method, where a listed command without a branch of its own would
    // be answered as "entries".
    if (!mine) return not_mine();

    auto store = rid_store();
    if (!store) return error(store.error());
    Store& s = **store;
    if (cmd == "set" || cmd == "get" || cmd == "has" || cmd == "delete") {
        auto key = arg_str("key");
        if (!key) return error(key.error());
        if (cmd == "set") {
            auto value = quill::take_arg<Json>(c.payload, cmd, "value");
            if (!value) return error(value.error());
            return done(s.set(*key, std::move(*value)));
        }
        if (cmd == "delete") {
            auto r = s.erase(*key);
            return r ? reply(*r) : error(r.error());
        }
        auto v = s.get(*key);
        if (cmd == "has") return reply(v.has_value());
        // The flag tells a stored null, [null, true], from a missing key, [null, false].
        return reply(Json::array({v ? *v : Json(nullptr), v.has_value()}));
    }
    if (cmd == "clear") return done(s.clear());
    if (cmd == "reset") return done(s.reset());
    if (cmd == "reload") return done(s.reload());
    if (cmd == "save") return done(s.save());
    // A copy, so the reply is built without the store's lock and from one consistent state.
    const Json all = s.snapshot();
    if (cmd == "length") return reply(all.size());
    Json out = Json::array();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (cmd == "keys") out.push_back(it.key());
        else if (cmd == "values") out.push_back(it.value());
        else out.push_back(Json::array({it.key(), it.value()}));
    }
    return reply(std::move(out));
}

}  // namespace shell::plugins

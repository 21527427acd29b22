// The key-value store plugin: JSON stores that the page loads by file name
// from the application's data folder, keeps open by resource id, and saves
// as one JSON object per file (members in insertion order), always whole.
//
// Page commands ("plugin:store|<command>"; rid = the store's resource id):
//   load {path, options?: {defaults?: object, autoSave?: bool}} -> rid
//   get_store {path} -> rid or null
//   set {rid, key, value} -> null        get {rid, key} -> [value, present]
//   has {rid, key} -> bool               delete {rid, key} -> bool
//   clear {rid}, reset {rid} (back to the defaults), reload {rid}, save {rid} -> null
//   keys, values, entries ([[key, value]...]), length {rid}
// With autoSave (on by default) every change is saved at once.
//
// Store names stay inside the data folder: a relative path without "." or
// ".." segments or hidden names (so never the saved file scope), and never
// one of the application's own files there, which the application names
// (ReservedNames).
//
// The back end reads a store by key with value(), seeing what the page
// has set even before it was saved; it never writes.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/private_files.hpp"
#include "shell/plugins/plugin_command.hpp"
#include "shell/plugins/resource_table.hpp"

namespace shell::plugins {

// A missing file is an empty store. Fails with "failed to read store {path}:
// {error}" or "failed to deserialize store: {error}" (not a JSON object).
quill::Result<Json> read_store_file(const std::filesystem::path& path);
quill::IoResult<> write_store_file(const std::filesystem::path& path, const Json& values);

// The application's own names in the data folder, which no store takes.
struct ReservedNames {
    std::vector<std::string> files;    // a store of exactly this name
    std::vector<std::string> folders;  // any store below a folder of this name
};

// The file of store `name` under `data_dir`, or "store path not allowed: {name}".
quill::Result<std::filesystem::path> store_file_path(const std::filesystem::path& data_dir, std::string_view name,
                                                     const ReservedNames& reserved);

class Store : public Resource {
public:
    Store(std::filesystem::path file, Json values, Json defaults, bool auto_save)
        : file_(std::move(file)), values_(std::move(values)), defaults_(std::move(defaults)), auto_save_(auto_save) {}

    const std::filesystem::path& file() const { return file_; }
    std::optional<Json> get(std::string_view key) const;
    quill::Status set(std::string_view key, Json value);
    quill::Result<bool> erase(std::string_view key);
    quill::Status clear();
    quill::Status reset();
    quill::Status reload();
    quill::Status save() const;
    Json snapshot() const;

private:
    quill::Status changed() const;
    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    Json values_;    // guarded by mutex_; an object
    Json defaults_;  // an object
    bool auto_save_;
};

class StorePlugin : public PluginCommands {
public:
    StorePlugin(ResourceTable& resources, std::filesystem::path data_dir, ReservedNames reserved = {})
        : resources_(resources), data_dir_(std::move(data_dir)), reserved_(std::move(reserved)) {}

    std::string_view name() const override { return "store"; }
    PluginResult call(const PluginCall& call) override;

    // The value of `key` in store `name` (the open store's, else the file's);
    // none when absent.
    quill::Result<std::optional<Json>> value(std::string_view name, std::string_view key);

private:
    std::shared_ptr<Store> open_store(const std::filesystem::path& file);
    ResourceTable& resources_;
    const std::filesystem::path data_dir_;
    const ReservedNames reserved_;
    std::mutex mutex_;
    std::map<std::filesystem::path, ResourceId> open_;  // guarded by mutex_
};

}  // namespace shell::plugins

// The compiled permission data: the permission manifests of the shell
// plugins and the resolved capability tables. Both are constants that the
// build writes from permissions.json (gen/acl_gen.cpp); nothing here is read
// from a file at run time, and nothing changes while the program runs.
//
// Order: manifests by plugin identifier, permissions and sets inside a
// manifest by identifier, command keys by their bytes ("core" before
// "core:app", "plugin:fs|read" before "plugin:fs|read_dir").
//
// Every view points into static storage and lives as long as the program.
// Thread-safe (read-only).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shell/acl.hpp"

namespace shell::acl {

using Names = std::span<const std::string_view>;
using Entries = std::span<const ScopeEntry>;

struct Permission {
    std::string_view identifier;
    Names allowed_commands;
    Names denied_commands;
    bool has_allowed_scope = false;  // the optional lists are present
    Entries allowed_scope;
    bool has_denied_scope = false;
    Entries denied_scope;
    Names platforms;                 // empty: every system
    std::optional<std::uint64_t> version;
    std::optional<std::string_view> description;
};

struct PermissionSet {
    std::string_view identifier;
    std::string_view description;
    Names members;  // identifiers in this manifest, or "<manifest>:<set>" in full
};

struct Manifest {
    std::string_view plugin;  // "fs", "core:window"
    PermissionSet default_set;
    std::span<const Permission> permissions;
    std::span<const PermissionSet> sets;
};

enum class GrantOrigin : std::uint8_t { local, remote };

struct CommandGrant {
    std::optional<std::uint64_t> scope;  // a key of the command scopes
    Names windows;                       // glob patterns over window labels
    Names webviews;                      // glob patterns over web-view labels
    GrantOrigin origin = GrantOrigin::local;
    std::string_view remote_url;         // the URL pattern of a remote grant
};

struct CommandEntry {
    std::string_view key;  // "plugin:fs|read_file"
    std::span<const CommandGrant> grants;
};

struct ScopeLists {
    Entries allow;
    Entries deny;
};

struct CommandScope {
    std::uint64_t number;
    ScopeLists lists;
};

struct GlobalScope {
    std::string_view plugin;
    ScopeLists lists;
};

struct ResolvedTables {
    std::span<const CommandEntry> allowed;
    std::span<const CommandEntry> denied;
    std::span<const CommandScope> command_scopes;
    std::span<const GlobalScope> global_scopes;
    bool application_command_check = false;
};

std::span<const Manifest> manifests();
const ResolvedTables& resolved_tables();

// Lookups by identifier (binary search); nullptr when absent.
const Manifest* find_manifest(std::string_view plugin);
const Permission* find_permission(const Manifest& manifest, std::string_view identifier);
const PermissionSet* find_set(const Manifest& manifest, std::string_view identifier);
const CommandEntry* find_allowed(std::string_view key);
const CommandScope* find_command_scope(std::uint64_t number);
const GlobalScope* find_global_scope(std::string_view plugin);

}  // namespace shell::acl

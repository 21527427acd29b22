// The vault plugin's commands, as the page calls them
// ("plugin:stronghold|<command>", after the permission check), each a plain
// function of the vault and the call's JSON arguments:
//
//   initialize          {snapshotPath, password}                      -> null
//   create_client       {snapshotPath, client}                        -> null
//   load_client         {snapshotPath, client}                        -> null
//   get_store_record    {snapshotPath, client, key}                   -> [bytes] | null
//   save_store_record   {snapshotPath, client, key, value, lifetime?} -> null
//   remove_store_record {snapshotPath, client, key}                   -> [bytes] | null
//   save                {snapshotPath}                                -> null
//
// `client` and `key` are a string or an array of byte values; `value` is an
// array of byte values; `lifetime` is {secs, nanos}. A missing or mistyped
// argument gives "invalid args `{key}` for command `{command}`: {error}";
// the rest are VaultStore's texts. Thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "stronghold/vault_store.hpp"

namespace shell::stronghold {

inline constexpr std::string_view k_plugin_name = "stronghold";

using PluginReply = quill::Result<quill::json::Json>;

struct PluginCommand {
    std::string_view name;
    PluginReply (*run)(VaultStore& vault, const quill::json::Json& args);
};

// Every command the plugin answers, in name order.
std::span<const PluginCommand> plugin_commands();

// The command of that name, or nullptr ("Command {key} not found").
const PluginCommand* find_plugin_command(std::string_view name);

}  // namespace shell::stronghold

// The permission checker over the resolved tables (tables.hpp): the shell's
// decision for every call from a page, in this order.
//   1. A command whose key does not begin with "plugin:" is an application
//      command. With the tables' application-command check off (as built),
//      it runs without a lookup for the application's own pages, and is
//      refused for a page of any other origin.
//   2. The channel-data command (k_channel_data_command) is exempt: the
//      shell's own bridge uses it to hand channel messages to the page.
//   3. A grant in the denied-command table that matches the caller refuses
//      the call.
//   4. A grant in the allowed-command table must match the caller: its
//      origin (a local grant matches only the application's own pages) and
//      one of its window patterns the window's label or one of its web-view
//      patterns the web view's label (text globs: "*", "?").
//   Refusals read "Command {key} not allowed by ACL".
// An allowed call gets the command scopes of its matching grants, then the
// global scope of its plugin.
//
// A remote grant carries a URL pattern, but AclRequest knows only whether
// the caller is local; remote grants therefore never match (the tables have
// none).
//
// Thread-safe: const after construction.
#pragma once

#include <string_view>

#include "shell/acl.hpp"
#include "shell/acl/tables.hpp"

namespace shell::acl {

inline constexpr std::string_view k_channel_data_command = "plugin:__channel__|fetch";

class TableAcl : public CommandAcl {
public:
    explicit TableAcl(const ResolvedTables& tables = resolved_tables()) : tables_(tables) {}

    quill::Status check(const AclRequest& request) const override;
    quill::Result<GrantedScopes> authorize(const AclRequest& request) const override;

private:
    // The decision; fills `out` (when given) for an allowed call.
    quill::Status decide(const AclRequest& request, GrantedScopes* out) const;
    const ResolvedTables& tables_;
};

// "plugin:fs|read_file" -> "fs"; none for other keys.
std::optional<std::string_view> plugin_of(std::string_view command_key);

}  // namespace shell::acl

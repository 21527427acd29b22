/*
 * Decides whether a page's call may run and gathers the scopes that go with it. Both public
 * methods share one decision routine: the check passes no output and gets only the verdict, while
 * authorization passes an empty scope set to be filled. Lookups are binary searches over the
 * tables given to the constructor, which must be sorted and must outlive the checker, since it
 * keeps only a reference.
 */
#include "shell/acl/table_acl.hpp"

#include <algorithm>

#include "shell/scope/url_pattern.hpp"

namespace shell::acl {
namespace {

constexpr std::string_view k_plugin_prefix = "plugin:";

// find_allowed would not serve here: it reads resolved_tables(), while a TableAcl may hold other
// tables.
const CommandEntry* find_entry(std::span<const CommandEntry> table, std::string_view key) {
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const CommandEntry& e, std::string_view k) { return e.key < k; });
    return (it != table.end() && it->key == key) ? &*it : nullptr;
}

// An empty pattern list matches nothing, so a grant with neither windows nor web views never
// applies.
bool any_glob(Names patterns, std::string_view label) {
    for (auto p : patterns)
        if (scope::text_glob(p, label)) return true;
    return false;
}

bool grant_matches(const CommandGrant& g, const AclRequest& r) {
    if (g.origin == GrantOrigin::local ? !r.local_origin : true) return false;
    return any_glob(g.webviews, r.webview_label) || any_glob(g.windows, r.window_label);
}

std::unexpected<std::string> refused(std::string_view key) {
    return quill::fail("Command " + std::string(key) + " not allowed by ACL");
}

void append(GrantedScopes& out, const ScopeLists& lists) {
    out.allow.insert(out.allow.end(), lists.allow.begin(), lists.allow.end());
    out.deny.insert(out.deny.end(), lists.deny.begin(), lists.deny.end());
}

}  // namespace

// Cuts at the first bar: "plugin:core:window|close" gives "core:window", while "plugin:fs" and
// "plugin:|read" give none. The result points into the caller's characters.
std::optional<std::string_view> plugin_of(std::string_view key) {
    if (!key.starts_with(k_plugin_prefix)) return std::nullopt;
    key.remove_prefix(k_plugin_prefix.size());
    const auto bar = key.find('|');
    if (bar == std::string_view::npos || bar == 0) return std::nullopt;
    return key.substr(0, bar);
}

quill::Status TableAcl::check(const AclRequest& request) const { return decide(request, nullptr); }

quill::Result<GrantedScopes> TableAcl::authorize(const AclRequest& request) const {
    GrantedScopes scopes;
    if (auto s = decide(request, &scopes); !s) return quill::fail(std::move(s.error()));
    return scopes;
}

quill::Status TableAcl::decide(const AclRequest& request, GrantedScopes* out) const {
    const std::string_view key = request.command_key;
    if (!key.starts_with(k_plugin_prefix)) {
        // With the check off this branch returns before the denied table is read, so a denied
        // entry has no effect on an application command.
        if (!tables_.application_command_check) {
            if (request.local_origin) return {};
            return refused(key);
        }
    } else if (key == k_channel_data_command) {
        return {};
    }

    if (const auto* denied = find_entry(tables_.denied, key))
        for (const auto& g : denied->grants)
            if (grant_matches(g, request)) return refused(key);

    const auto* allowed = find_entry(tables_.allowed, key);
    bool any = false;
    if (allowed) {
        for (const auto& g : allowed->grants) {
            if (!grant_matches(g, request)) continue;
            any = true;
            // Without an output the first match settles the verdict; otherwise the loop goes on,
            // to merge the scopes of every matching grant.
            if (!out) break;
            if (g.scope) {
                auto it = std::lower_bound(tables_.command_scopes.begin(), tables_.command_scopes.end(), *g.scope,
                                           [](const CommandScope& s, std::uint64_t n) { return s.number < n; });
                // A scope number missing from the table adds nothing, and the call stays allowed.
                if (it != tables_.command_scopes.end() && it->number == *g.scope) append(*out, it->lists);
            }
        }
    }
    if (!any) return refused(key);
    if (!out) return {};
    if (auto plugin = plugin_of(key)) {
        auto it = std::lower_bound(tables_.global_scopes.begin(), tables_.global_scopes.end(), *plugin,
                                   [](const GlobalScope& g, std::string_view p) { return g.plugin < p; });
        if (it != tables_.global_scopes.end() && it->plugin == *plugin) append(*out, it->lists);
    }
    return {};
}

}  // namespace shell::acl

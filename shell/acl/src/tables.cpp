/*
 * Finds records in the compiled permission tables by binary search, returning pointers into them.
 * Lookups by name share one template that is told which field to compare; command scopes are
 * searched by number in the same way.
 */
#include "shell/acl/tables.hpp"

#include <algorithm>

namespace shell::acl {
namespace {

// The range must be sorted by the projected field. The pointer refers to the element, not the
// span, so it outlives the temporary that manifests() returns.
template <class Range, class Proj>
auto* find_by(const Range& range, std::string_view id, Proj proj) {
    auto it = std::lower_bound(range.begin(), range.end(), id,
                               [&](const auto& e, std::string_view v) { return proj(e) < v; });
    using Ptr = decltype(&*it);
    return (it != range.end() && proj(*it) == id) ? &*it : static_cast<Ptr>(nullptr);
}

}  // namespace

const Manifest* find_manifest(std::string_view plugin) {
    return find_by(manifests(), plugin, [](const Manifest& m) { return m.plugin; });
}

const Permission* find_permission(const Manifest& manifest, std::string_view identifier) {
    return find_by(manifest.permissions, identifier, [](const Permission& p) { return p.identifier; });
}

const PermissionSet* find_set(const Manifest& manifest, std::string_view identifier) {
    return find_by(manifest.sets, identifier, [](const PermissionSet& s) { return s.identifier; });
}

const CommandEntry* find_allowed(std::string_view key) {
    return find_by(resolved_tables().allowed, key, [](const CommandEntry& e) { return e.key; });
}

const CommandScope* find_command_scope(std::uint64_t number) {
    const auto& scopes = resolved_tables().command_scopes;
    auto it = std::lower_bound(scopes.begin(), scopes.end(), number,
                               [](const CommandScope& s, std::uint64_t n) { return s.number < n; });
    // The search stops at the first number not below the one sought: among 1, 3 and 5, looking for
    // 4 lands on 5, and the equality test makes that null.
    return (it != scopes.end() && it->number == number) ? &*it : nullptr;
}

const GlobalScope* find_global_scope(std::string_view plugin) {
    return find_by(resolved_tables().global_scopes, plugin, [](const GlobalScope& g) { return g.plugin; });
}

}  // namespace shell::acl

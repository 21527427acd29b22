/*
 * Keeps one table that two readers filter differently: the start-up forbids draw on the rows whose
 * last field is set, the reserved store names on those outside the configuration folder. A new row
 * therefore reaches both unless its fields rule it out.
 */
#include "file_scope/private_names.hpp"

#include "file_scope/file_scope.hpp"
#include "file_scope/startup_scope.hpp"
#include "shell/scope/persisted_scope.hpp"

namespace quill::file_scope {
namespace {
using H = PrivateName::Home;

constexpr PrivateName k_names[] = {
    {H::config, "python.json", false, true},
    {H::config, "ai_endpoints.json", false, true},
    {H::config, "mcp.json", false, true},
    {H::local_data, "round-trip", true, true},
    {H::data, shell::scope::k_persisted_scope_file, false, true},
    {H::data, "quillmark-secret.json", false, true},
    {H::data, "quillmark-vault.hold", false, true},
    {H::data, "folder-sync-migrations", true, true},
    {H::local_data, k_session_grants_file, false, true},
    {H::local_data, k_sync_pending_marker, false, true},
    {H::local_data, k_sync_done_marker, false, true},
    {H::data, "local-models", true, false},
    {H::data, "logs", true, false},
};

}  // namespace

std::span<const PrivateName> private_names() { return k_names; }

shell::plugins::ReservedNames store_reserved_names() {
    shell::plugins::ReservedNames out;
    for (const auto& n : k_names) {
        // Local-data rows pass along with the data rows, and those flagged false for the start-up
        // forbids are reserved as well.
        if (n.home == H::config) continue;
        (n.folder ? out.folders : out.files).emplace_back(n.name);
    }
    return out;
}

}  // namespace quill::file_scope

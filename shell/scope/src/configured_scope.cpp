/*
 * Decides whether a file path or URL may be used, from configured allow and deny entries. The
 * constructors pick the entries of their kind, "path" or "url", and compile them to patterns once.
 * check_fs_path combines the configured path lists with the run-time scope, while the two URL
 * checks share one rule and differ in their error text.
 */
#include "shell/scope/configured_scope.hpp"

#include "shell/scope/scope_path.hpp"

namespace shell::scope {

ConfiguredPathScope::ConfiguredPathScope(const GrantedScopes& scopes, const BaseDirs& dirs) {
    BaseFolderForms forms(dirs);
    auto take = [&](const std::vector<ScopeEntry>& entries, std::vector<PathPattern>& out) {
        for (const auto& e : entries)
            if (e.kind == "path")
                for (const auto& p : forms.expand(e.value)) out.emplace_back(p);
    };
    take(scopes.allow, allow_);
    take(scopes.deny, deny_);
}

bool ConfiguredPathScope::denies(std::string_view resolved) const {
    for (const auto& p : deny_)
        if (p.matches(resolved)) return true;
    return false;
}

// Looks at the allow list alone, so a caller must ask denies first; ConfiguredUrlScope::allows
// covers both lists itself.
bool ConfiguredPathScope::allows(std::string_view resolved) const {
    for (const auto& p : allow_)
        if (p.matches(resolved)) return true;
    return false;
}

quill::Status check_fs_path(const ConfiguredPathScope& configured, const FsScope& runtime,
                            const std::filesystem::path& path) {
    auto refuse = [&] { return quill::fail("forbidden path: " + path.string()); };
    auto resolved = resolve_for_scope(path);
    if (!resolved) return refuse();
    // Both deny sources are asked before either allow source, so a run-time grant cannot open a
    // path that the configuration denies. The run-time scope gets the path as given because it
    // does its own resolving.
    if (configured.denies(*resolved) || runtime.is_forbidden(path)) return refuse();
    if (configured.allows(*resolved) || runtime.is_allowed(path)) return {};
    return refuse();
}

ConfiguredUrlScope::ConfiguredUrlScope(const GrantedScopes& scopes) {
    for (const auto& e : scopes.allow)
        if (e.kind == "url") allow_.emplace_back(e.value);
    for (const auto& e : scopes.deny)
        if (e.kind == "url") deny_.emplace_back(e.value);
}

bool ConfiguredUrlScope::allows(std::string_view url) const {
    auto parsed = parse_url(url);
    if (!parsed) return false;
    for (const auto& p : deny_)
        if (p.matches(*parsed)) return false;
    for (const auto& p : allow_)
        if (p.matches(*parsed)) return true;
    return false;
}

quill::Status check_http_url(const ConfiguredUrlScope& scope, std::string_view url) {
    if (scope.allows(url)) return {};
    return quill::fail("url not allowed on the configured scope: " + std::string(url));
}

quill::Status check_open_url(const ConfiguredUrlScope& scope, std::string_view url) {
    if (scope.allows(url)) return {};
    return quill::fail("Not allowed to open url " + std::string(url));
}

}  // namespace shell::scope

// The scope lists that the permission tables hand a granted call
// (shell/acl.hpp GrantedScopes), applied the way the plugins apply them.
//
// Paths (the fs plugin): a path is refused when a configured deny pattern or
// a forbidden pattern of the page's run-time scope matches it; otherwise it
// is accepted when a configured allow pattern or a run-time grant matches
// it; otherwise refused. Deny wins over every allow, a run-time grant
// included. Configured patterns are matched against the path resolved as
// scope_path.hpp says, after their "$VARIABLE" is replaced (base_dirs.hpp).
// A refusal reads "forbidden path: {path}" with the path as the page gave it.
//
// URLs (the http and opener plugins): accepted when no deny entry and some
// allow entry matches (url_pattern.hpp); the refusal texts are
// "url not allowed on the configured scope: {url}" and
// "Not allowed to open url {url}".
//
// Thread-safe: compiled scopes are immutable.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/acl.hpp"
#include "shell/fs_scope.hpp"
#include "shell/scope/base_dirs.hpp"
#include "shell/scope/glob.hpp"
#include "shell/scope/url_pattern.hpp"

namespace shell::scope {

class ConfiguredPathScope {
public:
    ConfiguredPathScope() = default;
    // Takes the "path" entries; other kinds are ignored.
    ConfiguredPathScope(const GrantedScopes& scopes, const BaseDirs& dirs);

    bool denies(std::string_view resolved) const;
    bool allows(std::string_view resolved) const;

private:
    std::vector<PathPattern> allow_, deny_;
};

quill::Status check_fs_path(const ConfiguredPathScope& configured, const FsScope& runtime,
                            const std::filesystem::path& path);

class ConfiguredUrlScope {
public:
    ConfiguredUrlScope() = default;
    // Takes the "url" entries; other kinds are ignored.
    explicit ConfiguredUrlScope(const GrantedScopes& scopes);
    bool allows(std::string_view url) const;

private:
    std::vector<UrlPattern> allow_, deny_;
};

quill::Status check_http_url(const ConfiguredUrlScope& scope, std::string_view url);
quill::Status check_open_url(const ConfiguredUrlScope& scope, std::string_view url);

}  // namespace shell::scope

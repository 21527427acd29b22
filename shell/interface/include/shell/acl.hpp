// The permission check for shell-plugin commands ("plugin:<plugin>|<command>").
// The IPC bridge asks it before any plugin command runs; application
// commands never come here. A refusal carries the text the page receives
// ("Command {key} not allowed by ACL"). The checker over the compiled
// tables is shell/acl/table_acl.hpp; authorize() also hands the plugin the
// scope lists that go with the granted call.
//
// Thread-safe: check() is const and the tables never change after start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace shell {

struct AclRequest {
    std::string_view command_key;   // "plugin:fs|read_file"
    std::string_view window_label;  // the calling window ("main", "splashscreen")
    std::string_view webview_label;
    bool local_origin = false;      // the call came from the application's own pages
};

// One entry of a scope list: {"url": ...} or {"path": ...}. The views point
// into the constant tables and live as long as the program.
struct ScopeEntry {
    std::string_view kind;   // "url" or "path"
    std::string_view value;  // the pattern
};

// What a granted call may touch: the command scopes of the matching grants
// followed by the global scope of the command's plugin.
struct GrantedScopes {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
};

class CommandAcl {
public:
    virtual ~CommandAcl() = default;
    virtual quill::Status check(const AclRequest& request) const = 0;

    // The same decision as check(), and for an allowed call the scopes that
    // go with it. The default gives empty scopes.
    virtual quill::Result<GrantedScopes> authorize(const AclRequest& request) const {
        if (auto s = check(request); !s) return quill::fail(std::move(s.error()));
        return GrantedScopes{};
    }
};

// Refuses every plugin command (until the resolved tables are installed).
class DenyAllAcl : public CommandAcl {
public:
    quill::Status check(const AclRequest& request) const override {
        return quill::fail("Command " + std::string(request.command_key) + " not allowed by ACL");
    }
};

}  // namespace shell

// The URL scopes of the HTTP and opener plugins (shell/scope/
// configured_scope.hpp) on any URL text the page may send, with the scopes
// the application's own permission tables grant its main window. As the
// HTTP plugin does, a URL the scope lets through is parsed and its text
// checked again; that text, which the client is handed, must pass as well.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "net/url.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/scope/configured_scope.hpp"

namespace {

using shell::scope::ConfiguredUrlScope;

ConfiguredUrlScope granted(std::string_view command) {
    const shell::acl::TableAcl acl;
    auto scopes = acl.authorize(shell::AclRequest{command, "main", "main", true});
    fuzz::require(scopes.has_value(), "the main window may call the command");
    return ConfiguredUrlScope(*scopes);
}

void check_same_reading(const ConfiguredUrlScope& scope, std::string_view text, bool http) {
    auto allowed = http ? shell::scope::check_http_url(scope, text) : shell::scope::check_open_url(scope, text);
    if (!allowed) {
        fuzz::require(allowed.error().ends_with(text), "a refusal names the URL");
        return;
    }
    auto parsed = quill::net::parse_url(text);
    fuzz::require(parsed.has_value(), "a URL the scope lets through parses");
    const std::string href = parsed->href();
    auto again = http ? shell::scope::check_http_url(scope, href) : shell::scope::check_open_url(scope, href);
    fuzz::require(again.has_value(), "the text handed on passes the scope that let the URL through");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ConfiguredUrlScope fetch = granted("plugin:http|fetch");
    static const ConfiguredUrlScope open = granted("plugin:opener|open_url");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_same_reading(fetch, text, true);
    check_same_reading(open, text, false);
    return 0;
}

// A content security policy as the configuration holds it: directive name to
// sources, either a list of source texts or one text of space-separated
// sources. Directives go out in name order, sources in their own order:
//   "connect-src * ipc: ...; default-src 'self'; ..."
//
// Thread-safe (pure functions).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/assets.hpp"

namespace shell {

struct CspDirective {
    std::variant<std::vector<std::string>, std::string> sources;

    // The sources as a list (a single text split at spaces).
    std::vector<std::string> list() const;
};

using Csp = std::map<std::string, CspDirective, std::less<>>;

// The header text of a policy.
std::string csp_header(const Csp& csp);

// The policy of one served HTML page: `csp` with the script hashes (and a
// "'nonce-<nonce>'" source when `nonce` is not empty) added to "script-src",
// and the style hashes to "style-src", except for the directives listed in
// `exempt`, which keep their configured sources.
Csp page_policy(const Csp& csp, std::span<const std::string> exempt, std::span<const CspHash> hashes,
                std::string_view nonce);

}  // namespace shell

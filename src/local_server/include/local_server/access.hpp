// Who may call a local server: no web page other than the application's
// own, and only with the bearer token of the current run.
//
// Origin rule: a request with a readable `Origin` passes when it names the
// page's own scheme, or a host that is exactly "127.0.0.1", "localhost",
// "[::1]" or the page's host (any port); anything else is 403. A request
// without one (or with one that is not visible ASCII) skips the rule.
// Token rule: "Authorization: Bearer <token>" (exact case, one space) with
// the stored token, compared in constant time; otherwise 401, and always 401
// while no token is stored.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local_server/http.hpp"
#include "shell/app_handle.hpp"

namespace quill::local_server {

// How the text after "Bearer " is taken: as it is (MCP server), or with its
// surrounding white space trimmed (plugin bridge).
enum class TokenForm { exact, trimmed };

bool origin_allowed(std::string_view origin, const shell::PageOrigin& page);

bool bearer_matches(const std::string* authorization, std::string_view token, TokenForm form);

// Same length and the same bytes; the comparison runs over the whole length.
bool constant_time_equal(std::string_view a, std::string_view b);

// None when the request passes; else the refusal status, 403 or 401.
std::optional<unsigned> check_caller(const Request& request, const std::optional<std::string>& token,
                                     const shell::PageOrigin& page, TokenForm form);

}  // namespace quill::local_server

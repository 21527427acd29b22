// Who may call a local server: no web page other than the application's
// own, and only with the bearer token of the current run.
//
// Host rule: a request whose `Host` is anything but "127.0.0.1:<port>" or
// "localhost:<port>" (the server's own port, byte for byte) is 403, so a
// page that rebinds its own name to the loopback address is refused even
// before the token. A request without one (HTTP/1.0) skips the rule; a
// browser always sends it.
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

#include <cstdint>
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

bool host_allowed(std::string_view host, std::uint16_t port);

bool bearer_matches(const std::string* authorization, std::string_view token, TokenForm form);

// Same length and the same bytes; the comparison runs over the whole length.
bool constant_time_equal(std::string_view a, std::string_view b);

// None when the request passes; else the refusal status, 403 or 401. The
// rules run in the order Host, Origin, token; `port` is the server's (none
// while it is stopped, when the token rule refuses anyway). Reads headers
// only.
std::optional<unsigned> check_caller(const Request& request, const std::optional<std::string>& token,
                                     std::optional<std::uint16_t> port, const shell::PageOrigin& page,
                                     TokenForm form);

}  // namespace quill::local_server

// How the shell answers a request for one of the application's pages or
// files: the asset lookup rules, then for HTML the page's policy as a
// response header, with the nonce placeholder replaced by a fresh nonce.
//
// Thread-safe (pure, given a thread-safe nonce source).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/config.hpp"

namespace shell {

// Every occurrence in an HTML page is replaced by the response's nonce.
inline constexpr std::string_view k_nonce_placeholder = "__QUILL_CSP_NONCE__";

struct PageReply {
    int status = 200;
    std::string key;  // the asset served
    std::string content_type;
    Bytes body;
    std::optional<std::string> csp;  // HTML only
};

// None when no candidate key is found. A found HTML page gets its policy.
std::optional<PageReply> serve_asset(const Assets& assets, const SecurityConfig& security,
                                     std::string_view request_path, const std::function<std::string()>& make_nonce);

// `bytes` random bytes from the system's source, as lower-case hexadecimal
// digits (a fault when the source fails).
std::string random_hex(std::size_t bytes);
// 16 random bytes, as 32 hexadecimal digits.
inline std::string random_nonce() { return random_hex(16); }

}  // namespace shell

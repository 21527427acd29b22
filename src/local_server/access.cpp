/*
 * Decides whether a request to the local server may go on, from its Host, Origin and Authorization
 * headers. The combined check returns an HTTP status for a refusal and nothing for a pass; the
 * address checks run before the token check, so a wrong host gets 403 even with a valid token.
 */
#include "local_server/access.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include "core/utf8.hpp"
#include "local_server/text.hpp"

namespace quill::local_server {

bool origin_allowed(std::string_view origin, const shell::PageOrigin& page) {
    if (!page.scheme.empty() && origin.starts_with(page.scheme) && origin.substr(page.scheme.size()).starts_with("://"))
        return true;
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view authority = origin.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    std::string_view host;
    // Declared outside the branch because host is a view into it when the address is in brackets.
    std::string bracketed;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        bracketed = std::string(authority.substr(0, close)) + "]";
        host = bracketed;
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || (!page.host.empty() && host == page.host);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool bearer_matches(const std::string* authorization, std::string_view token, TokenForm form) {
    if (!authorization || !is_visible_ascii(*authorization)) return false;
    constexpr std::string_view k_scheme = "Bearer ";
    if (!std::string_view(*authorization).starts_with(k_scheme)) return false;
    std::string_view presented = std::string_view(*authorization).substr(k_scheme.size());
    // Only the presented token is trimmed, not the expected one.
    if (form == TokenForm::trimmed) presented = trim_unicode_white_space(presented);
    return constant_time_equal(presented, token);
}

bool host_allowed(std::string_view host, std::uint16_t port) {
    // A port has at most five digits, and to_chars writes no terminator, hence the explicit length
    // below.
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    const std::string_view port_text(digits, static_cast<std::size_t>(end - digits));
    if (host.size() <= port_text.size() || !host.ends_with(port_text)) return false;
    host.remove_suffix(port_text.size());
    // Needed after the suffix test: for port 8080, localhost:18080 also ends in 8080 but leaves
    // localhost:1, which has no colon at its end.
    if (!host.ends_with(':')) return false;
    host.remove_suffix(1);
    return host == "127.0.0.1" || host == "localhost";
}

std::optional<unsigned> check_caller(const Request& request, const std::optional<std::string>& token,
                                     std::optional<std::uint16_t> port, const shell::PageOrigin& page,
                                     TokenForm form) {
    // Without a Host header or a known port this check is skipped.
    if (const std::string* host = request.header("host"); host && port)
        if (!host_allowed(*host, *port)) return 403;
    if (const std::string* origin = request.header("origin"); origin && is_visible_ascii(*origin))
        if (!origin_allowed(*origin, page)) return 403;
    // With no token set, no caller passes.
    if (!token || !bearer_matches(request.header("authorization"), *token, form)) return 401;
    return std::nullopt;
}

}  // namespace quill::local_server

/*
 * Turns a page request into the body, content type and policy header to send back. An HTML page
 * gets a fresh nonce, which is written both into its text and into its policy, so that the two
 * agree. Other assets go out unchanged and without a policy.
 */
#include "shell/pages.hpp"

#include <sys/random.h>

#include <array>

#include "core/hex.hpp"
#include "core/panic.hpp"

namespace shell {

std::string random_hex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from got until the buffer is full.
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            quill::panic("the system random source failed");
        }
        got += static_cast<std::size_t>(n);
    }
    return quill::to_hex(bytes);
}

std::optional<PageReply> serve_asset(const Assets& assets, const SecurityConfig& security,
                                     std::string_view request_path, const std::function<std::string()>& make_nonce) {
    auto found = resolve_asset(assets, request_path);
    if (!found) return std::nullopt;
    PageReply reply;
    reply.key = found->key;
    reply.content_type = content_type_for(found->key, found->bytes);
    if (found->key.ends_with(".html")) {
        const std::string nonce = make_nonce();
        std::string text(found->bytes.begin(), found->bytes.end());
        // The search resumes behind the inserted nonce, so the new text is not scanned again.
        for (std::size_t at = text.find(k_nonce_placeholder); at != std::string::npos;
             at = text.find(k_nonce_placeholder, at + nonce.size()))
            text.replace(at, k_nonce_placeholder.size(), nonce);
        reply.body.assign(text.begin(), text.end());
        const auto hashes = assets.csp_hashes(found->key);
        reply.csp = csp_header(page_policy(security.csp, security.exempt_directives, hashes, nonce));
    } else {
        reply.body = std::move(found->bytes);
    }
    return reply;
}

}  // namespace shell

/*
 * Decodes percent-encoded request headers and checks UTF-8 only after decoding, since an escape
 * such as %FF is plain ASCII before it and an invalid byte afterwards.
 */
#include "publish_beside/header_text.hpp"

#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "local_server/text.hpp"

namespace quill::publish_beside {

std::optional<std::string> percent_decode_utf8(std::string_view text) {
    auto out = quill::percent_decode_strict(text);
    if (!out || !quill::is_valid_utf8(*out)) return std::nullopt;
    return out;
}

Result<std::string> header_text(const commands::CommandCall& call, std::string_view name) {
    auto raw = call.header(name);
    if (raw)
        if (auto decoded = percent_decode_utf8(*raw)) return std::move(*decoded);
    // Absent and undecodable headers both end here, so the caller cannot tell them apart.
    return fail("missing " + std::string(name));
}

}  // namespace quill::publish_beside

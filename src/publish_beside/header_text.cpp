#include "publish_beside/header_text.hpp"

#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "local_server/text.hpp"

namespace quill::publish_beside {

std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        const auto byte = from_hex(text.substr(i + 1, 2));
        if (!byte) return std::nullopt;
        out.push_back(static_cast<char>(byte->front()));
        i += 2;
    }
    if (!quill::is_valid_utf8(out)) return std::nullopt;
    return out;
}

Result<std::string> header_text(const commands::CommandCall& call, std::string_view name) {
    auto raw = call.header(name);
    if (raw)
        if (auto decoded = percent_decode_strict(*raw)) return std::move(*decoded);
    return fail("missing " + std::string(name));
}

}  // namespace quill::publish_beside

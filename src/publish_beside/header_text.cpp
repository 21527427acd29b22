#include "publish_beside/header_text.hpp"

#include "local_server/text.hpp"

namespace quill::publish_beside {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!local_server::is_utf8(out)) return std::nullopt;
    return out;
}

Result<std::string> header_text(const commands::CommandCall& call, std::string_view name) {
    auto raw = call.header(name);
    if (raw)
        if (auto decoded = percent_decode_strict(*raw)) return std::move(*decoded);
    return fail("missing " + std::string(name));
}

}  // namespace quill::publish_beside

/*
 * Builds the responses that stream requests are answered with, and holds the number parsing and
 * header checks they need. Both page_answer_response overloads get status and headers from
 * answer_head and then attach the body, either whole or as a queue. One refused header value fails
 * the whole response, so no partial one is returned.
 */
#include "stream_protocol/stream_response.hpp"

#include <limits>

#include "core/piece_queue.hpp"

namespace quill::stream_protocol {

namespace {

// Tab and 0x20 to 0x7e pass, so CR, LF and non-ASCII bytes are refused. An empty value passes too.
bool carries(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace

StreamResponse stream_status_response(std::uint16_t status, std::string_view allowed_origin) {
    return StreamResponse{status, {{"access-control-allow-origin", std::string(allowed_origin)}}, {}, nullptr};
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    // One leading plus is accepted: "+7" gives 7, while "+" and "++7" give none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently: at
        // 1844674407370955161 a next digit of 5 gives the maximum, 18446744073709551615, and a 6
        // is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
    auto wide = parse_decimal_u64(text);
    if (!wide || *wide > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(*wide);
}

std::optional<std::string> usable_header_value(std::optional<std::string_view> value) {
    if (!value || value->empty() || !carries(*value)) return std::nullopt;
    return std::string(*value);
}

namespace {

// The response without its body, which is `length` bytes long.
Result<StreamResponse> answer_head(const PageAnswer& answer, std::uint64_t length, std::string_view allowed_origin) {
    // A status that is missing, unparsable or outside 100 to 999 becomes 500: "206" is kept, "99"
    // is not.
    std::uint16_t status = 500;
    if (answer.status)
        if (auto parsed = parse_decimal_u16(*answer.status); parsed && *parsed >= 100 && *parsed <= 999)
            status = *parsed;

    StreamResponse response;
    response.status = status;
    response.headers = {
        {"accept-ranges", "bytes"},
        {"cache-control", "no-store"},
        {"access-control-allow-origin", std::string(allowed_origin)},
        {"content-length", std::to_string(length)},
    };
    if (answer.content_type) response.headers.emplace_back("content-type", *answer.content_type);
    if (answer.content_range) response.headers.emplace_back("content-range", *answer.content_range);
    for (const auto& [name, value] : response.headers)
        if (!carries(value)) return fail("invalid value for header " + name);
    return response;
}

}  // namespace

Result<StreamResponse> page_answer_response(const PageAnswer& answer, Bytes body, std::string_view allowed_origin) {
    auto response = answer_head(answer, body.size(), allowed_origin);
    if (response) response->body = std::move(body);
    return response;
}

Result<StreamResponse> page_answer_response(const PageAnswer& answer, std::shared_ptr<PieceQueue> body,
                                            std::string_view allowed_origin) {
    // The length is read from the queue before the pointer is moved into the response; body must
    // not be null.
    auto response = answer_head(answer, body->size(), allowed_origin);
    if (response) response->arriving = std::move(body);
    return response;
}

}  // namespace quill::stream_protocol

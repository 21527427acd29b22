// The HTTP answers of the streaming scheme.
//
// Every answer names the application's own origin as the only one allowed
// to read it. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "stream_protocol/stream_request.hpp"

namespace quill::stream_protocol {

// `status` with the single header "access-control-allow-origin" and no body
// (204, 404, 500, 503, 504).
StreamResponse stream_status_response(std::uint16_t status, std::string_view allowed_origin);

// What the page's answer carries besides its bytes.
struct PageAnswer {
    std::optional<std::string> status;         // "x-stream-status"
    std::optional<std::string> content_type;   // "x-stream-content-type"
    std::optional<std::string> content_range;  // "x-stream-content-range"
};

// The response to a page's answer: its status (500 when the text is absent,
// does not parse, or lies outside 100..999), then "accept-ranges",
// "cache-control", "access-control-allow-origin", "content-length" and the
// page's "content-type" and "content-range" when present. Fails when a header
// value holds a byte that HTTP does not carry (other than visible ASCII and
// tab).
Result<StreamResponse> page_answer_response(const PageAnswer& answer, Bytes body, std::string_view allowed_origin);
// The same for a body that still arrives from the page in pieces: sent on
// as it comes, its "content-length" the body's size.
Result<StreamResponse> page_answer_response(const PageAnswer& answer, std::shared_ptr<PieceQueue> body,
                                            std::string_view allowed_origin);

// An unsigned decimal: an optional "+", then one or more digits, nothing
// else, no overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);

// A header value the scheme uses: none when empty or when a byte is neither
// visible ASCII (32 to 126) nor a tab.
std::optional<std::string> usable_header_value(std::optional<std::string_view> value);

}  // namespace quill::stream_protocol

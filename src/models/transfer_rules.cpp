/*
 * Makes the decisions around an HTTP download that may continue from partly kept bytes, doing no
 * input or output itself. Before the request, resume_plan says whether the kept bytes can be
 * continued and on what proof; afterwards classify_reply turns the status and Content-Range into
 * one ReplyClass. pick_validator chooses the header value that can serve as that proof next time,
 * and validator_path derives the name of a file beside the partial one. No state is kept between
 * calls, so the offset and checksum flag given to classify_reply must be those the request was
 * built from.
 */
#include "models/transfer_rules.hpp"

#include <algorithm>
#include <charconv>

namespace quill::models {

// The result points into the caller's buffer and must not outlive it. Blank input gives an empty
// view. The end index is that of the last kept character, hence the + 1: " ab " has b = 1 and e =
// 2, so two characters are kept.
std::string_view trim_ws(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

namespace {
// Accepts the text only if the whole of it, once trimmed, is a decimal number. from_chars stops at
// the first foreign character, so "12x" is caught by comparing the end pointer, while "*", a sign
// or an overflowing number is refused too.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
    text = trim_ws(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}
}  // namespace

// Nothing kept means nothing to resume. A known checksum wins over a validator and leaves it out
// of the plan, since the finished file can be checked as a whole. With neither, nothing could show
// that the kept bytes belong to the file now served, so there is no plan.
std::optional<ResumePlan> resume_plan(std::uint64_t length, bool has_expected_checksum,
                                      const std::optional<std::string>& kept_validator) {
    if (length == 0) return std::nullopt;
    if (has_expected_checksum) return ResumePlan{length, std::nullopt};
    if (kept_validator) return ResumePlan{length, kept_validator};
    return std::nullopt;
}

// The offset is the number of bytes already kept. The order of the tests matters: the 416 that can
// mean "already complete" is looked at before the general 416, and 206 before the other success
// codes.
ReplyClass classify_reply(long status, std::optional<std::string_view> content_range, std::uint64_t offset,
                          bool has_expected_checksum) {
    if (status == 416 && content_range && has_expected_checksum && offset > 0) {
        auto range = trim_ws(*content_range);
        if (range.starts_with("bytes ")) {
            auto slash = range.rfind('/');
            auto complete = slash == std::string_view::npos ? std::nullopt : read_unsigned(range.substr(slash + 1));
            if (complete && *complete == offset) return ReplyClass::complete;
        }
        return ReplyClass::refetch;
    }
    const bool success = status >= 200 && status <= 299;
    // From offset 0 the status decides alone: Content-Range is not read, and even a 206 is
    // accepted.
    if (offset == 0) return success ? ReplyClass::accept : ReplyClass::failure;
    if (status == 206) {
        if (!content_range) return ReplyClass::refetch;
        auto range = trim_ws(*content_range);
        if (!range.starts_with("bytes ")) return ReplyClass::refetch;
        range.remove_prefix(6);
        // "bytes 500-999/1000" has become "500-999/1000" here, so the start reads as 500. Any
        // other start than the offset would leave a gap or an overlap in the joined file.
        auto start = read_unsigned(range.substr(0, range.find('-')));
        return start && *start == offset ? ReplyClass::accept : ReplyClass::refetch;
    }
    if (status == 416) return ReplyClass::refetch;
    // A success other than 206 carries the content from its beginning, so it must not be appended
    // to the kept bytes.
    if (success) return ReplyClass::restart;
    return ReplyClass::failure;
}

// Weak entity tags ("W/") are passed over because HTTP range requests need a strong validator. A
// weak or blank tag falls back to Last-Modified, and a blank date gives none.
std::optional<std::string> pick_validator(std::optional<std::string_view> etag,
                                          std::optional<std::string_view> last_modified) {
    if (etag) {
        auto e = trim_ws(*etag);
        if (!e.starts_with("W/") && !e.empty()) return std::string(e);
    }
    if (last_modified) {
        auto lm = trim_ws(*last_modified);
        if (!lm.empty()) return std::string(lm);
    }
    return std::nullopt;
}

std::filesystem::path validator_path(const std::filesystem::path& partial) {
    auto out = partial;
    // += extends the file name itself, where /= would add a folder level: "a.part" becomes
    // "a.part.validator".
    out += ".validator";
    return out;
}

// The order of the remaining addresses is kept. The result can be empty, which the caller has to
// treat as having nowhere to connect.
std::vector<net::IpAddress> keep_public_addresses(std::vector<net::IpAddress> addresses) {
    std::erase_if(addresses, [](const net::IpAddress& ip) { return net::is_non_public_address(ip); });
    return addresses;
}

// The views point at string literals, so they stay valid for the whole run. Codes not listed give
// a placeholder, never an empty text.
std::string_view status_reason(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace quill::models

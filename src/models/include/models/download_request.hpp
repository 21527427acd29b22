// What the page sends for one model-file download, and the events it gets
// back on the command's channel.
//
// Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/strict_json.hpp"

namespace quill::models {

struct DownloadRequest {
    std::string url;
    std::string file;                   // the file's name in its folder
    std::optional<std::string> sha256;  // expected digest in hexadecimal; blank counts as none
    bool custom = false;                // a model the user added: other hosts are admitted
    std::optional<std::string> token;   // bearer token, sent to the hub host only

    static constexpr std::string_view json_name = "DownloadRequest";
    static constexpr auto json_fields = std::make_tuple(
        json::field("url", &DownloadRequest::url), json::field("file", &DownloadRequest::file),
        json::field("sha256", &DownloadRequest::sha256), json::field_or_default("custom", &DownloadRequest::custom),
        json::field("token", &DownloadRequest::token));
};

// Empty url and file, no sha256, no token, custom false.
DownloadRequest default_download_options();

// The expected digest trimmed of white space and in lower case; none when
// the request has none or it is blank.
std::optional<std::string> expected_checksum(const DownloadRequest& request);
bool has_expected_checksum(const DownloadRequest& request);

// Events of one download, in this order: checking (while a partial file is
// read back), progress (at the start of the body, paced, and at the end),
// then exactly one of done, cancelled or error.
struct DlChecking {
    std::uint64_t received = 0, total = 0;
};
struct DlProgress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;  // null when the server did not announce it
};
struct DlDone {
    std::string file;
};
struct DlCancelled {
    std::string file;
};
struct DlError {
    std::string message;
};
using DlEvent = std::variant<DlChecking, DlProgress, DlDone, DlCancelled, DlError>;

// {"type":"progress","received":N,"total":T}, ... with `type` first.
json::Json to_json(const DlEvent& event);

// How a download ended when it did not fail.
enum class DownloadEnd { done, cancelled };

// The commands' reply text: "done" or "cancelled".
std::string_view end_text(DownloadEnd end);

}  // namespace quill::models

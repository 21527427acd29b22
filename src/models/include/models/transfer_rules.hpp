// The decisions of one transfer that depend on no network or disk: when a
// partial file may be resumed, what a reply to a ranged request means, which
// validator to keep, which resolved addresses may be used, and the limits.
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.hpp"

namespace quill::models {

inline constexpr std::string_view k_user_agent = "Quillmark-LocalAI";
inline constexpr int k_max_redirects = 9;                            // the tenth fails
inline constexpr std::uint64_t k_size_cap = std::uint64_t{256} << 30;  // exactly this much is allowed
inline constexpr std::size_t k_read_back_chunk = 1 << 20;
inline constexpr std::uint64_t k_progress_bytes = 1'048'575;  // an event after more than this
inline constexpr std::chrono::milliseconds k_progress_interval{250};

// What to ask of the server for a partial file: bytes from `from` on, and
// If-Range with the validator when there is one.
struct ResumePlan {
    std::uint64_t from = 0;
    std::optional<std::string> validator;
    friend bool operator==(const ResumePlan&, const ResumePlan&) = default;
};

// None for an empty partial file, and for one that neither an expected
// checksum nor a kept validator can vouch for.
std::optional<ResumePlan> resume_plan(std::uint64_t length, bool has_expected_checksum,
                                      const std::optional<std::string>& kept_validator);

enum class ReplyClass {
    complete,  // 416 naming the length we hold: the partial file is whole
    accept,    // the reply continues (or, without a Range, is) the file
    restart,   // the server ignored the Range and sent the whole file
    refetch,   // ask again without a Range
    failure,   // not a success status
};

ReplyClass classify_reply(long status, std::optional<std::string_view> content_range, std::uint64_t offset,
                          bool has_expected_checksum);

// A strong ETag (trimmed, quotes kept), else the trimmed Last-Modified text;
// a weak ETag ("W/...") is never used.
std::optional<std::string> pick_validator(std::optional<std::string_view> etag,
                                          std::optional<std::string_view> last_modified);

// The partial file's name followed by ".validator", beside it.
std::filesystem::path validator_path(const std::filesystem::path& partial);

// The addresses a download may connect to, order kept.
std::vector<net::IpAddress> keep_public_addresses(std::vector<net::IpAddress> addresses);

// The standard reason phrase of a status code, "<unknown status code>" for
// codes without one.
std::string_view status_reason(long status);

std::string_view trim_ws(std::string_view text);

}  // namespace quill::models

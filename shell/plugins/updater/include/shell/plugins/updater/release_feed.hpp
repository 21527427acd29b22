// The release feed the updater reads: one JSON record of the newest release.
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// "version" is a semantic version (a leading "v" is allowed); "notes" and
// "pub_date" may be absent; "signature" is the text of the package's
// minisign signature file, or that text in Base64. A platform's URL must be
// https.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "net/url.hpp"
#include "shell/config.hpp"

namespace shell::plugins {

struct ReleaseRecord {
    std::string version_text;  // as the feed gives it, without a leading "v"
    SemVer version;
    std::optional<std::string> notes, pub_date;
    quill::net::Url url;
    std::string signature;
    quill::json::Json raw;  // the whole record, for the page
};

// The target name of this build: "linux-x86_64", "linux-aarch64", ...
std::string_view release_target();

// Fails with what is wrong, naming the member.
quill::Result<ReleaseRecord> parse_release_record(std::string_view text, std::string_view target);

// Only https URLs may carry a feed or a package.
quill::Result<quill::net::Url> parse_https_url(std::string_view text, std::string_view what);

}  // namespace shell::plugins

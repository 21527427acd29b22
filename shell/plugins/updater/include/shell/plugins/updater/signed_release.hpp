// The release a package's signature vouches for. The signed trusted comment
// names the package's file and its version:
//
//   trusted comment: file:Quillmark_0.39.0_amd64.AppImage version:0.39.0
//
// (minisign -S -m <file> -t "file:<name> version:<version>"). Items are
// separated by spaces or tabs, each "key:value"; other keys (a timestamp)
// are ignored, and a key given twice makes the comment unusable. Since only
// the comment is signed, not the feed, this is what ties a signature to one
// release: an older signed package offered under a newer label, or a
// signature made for another file, never installs.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/config.hpp"
#include "shell/plugins/updater/release_feed.hpp"

namespace shell::plugins {

struct SignedRelease {
    std::string file;
    std::string version;
};

// Fails when "file:" or "version:" is missing, empty or repeated.
quill::Result<SignedRelease> parse_signed_release(std::string_view trusted_comment);

// The package's file name: the last segment of its URL's path,
// percent-decoded.
std::string package_file_name(const ReleaseRecord& record);

// The comment must name this record's file and exactly its version, and
// that version must be newer than `current`.
quill::Status check_signed_release(std::string_view trusted_comment, const ReleaseRecord& record,
                                   const SemVer& current);

}  // namespace shell::plugins

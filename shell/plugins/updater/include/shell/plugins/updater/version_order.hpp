// Semantic-version precedence: major, minor and patch as numbers; a version
// with a pre-release comes before the same version without one; pre-release
// identifiers compare one by one (numeric ones as numbers and before
// alphanumeric ones, which compare as ASCII), a shorter list first when all
// before are equal; build metadata is ignored.
//
// Pure functions; thread-safe.
#pragma once

#include <compare>
#include <string_view>

#include "core/result.hpp"
#include "shell/config.hpp"

namespace shell::plugins {

// parse_semver, plus the identifier rules of the pre-release and build
// parts: dot-separated, non-empty, [0-9A-Za-z-], no leading zero in a
// numeric pre-release identifier.
quill::Result<SemVer> parse_version(std::string_view text);

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace shell::plugins

// How the file-system scopes see a path.
//
// rebuild_path: the path rebuilt from its components: repeated and trailing
// separators and "." components dropped, ".." kept, no file-system access.
//
// resolve_for_scope: the path that a scope test decides on.
//   1. A symbolic link is replaced by the target it names (read once; a
//      relative target counts from the link's folder).
//   2. The result is made canonical: every link resolved, "." and ".."
//      taken away. A path that does not exist (yet) keeps its missing tail,
//      which is cleaned lexically after the canonical form of its longest
//      existing ancestor, so neither "granted/../elsewhere/new" nor a link
//      to another folder in the parent can carry a new file out of a grant.
//   3. It is rebuilt from its components.
// Fails for a relative path, for one with a NUL byte (which no system call
// can name: it would read a shorter path than the one tested) and when the
// system refuses (a loop of links, a folder that cannot be searched); the
// scopes then refuse the path.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace shell::scope {

std::string rebuild_path(const std::filesystem::path& path);

quill::Result<std::string> resolve_for_scope(const std::filesystem::path& path);

// The canonical form's text when the path exists and can be resolved.
std::optional<std::string> canonical_text(const std::filesystem::path& path);

}  // namespace shell::scope

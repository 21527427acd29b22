// Comparison keys of paths and scope patterns, and the folders that may
// never serve as Folder Sync folders.
//
// A key is what normalize_scope_path makes of a path or a pattern; keys are
// compared as plain text. Pure functions except off_limits_folders, which
// reads the environment and the file system; all thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace quill::file_scope {

struct KeyOptions {
    bool backslashes = false;  // "\" separates segments too
    bool lower_case = false;   // compare case-insensitively
};

// The key of a text, made in this order: glob escapes undone ("[*]" -> "*",
// also "[?]", "[[]", "[]]"); a leading "\\?\" dropped unless "UNC\"
// follows; with `backslashes`, "\" turned into "/"; empty and "." segments
// dropped (".." kept), one leading "/" kept; with `lower_case`, every code
// point lower-cased (simple case mapping).
std::string normalize_scope_path(std::string_view text, bool backslashes, bool lower_case);

// The keys of each path as given and of its canonical form (when it can be
// made canonical), without empty keys or repeats, in order.
std::vector<std::string> normalize_scope_paths(KeyOptions options, const std::vector<std::filesystem::path>& paths);

// True when a equals b or lies below it: "/home/ann/x" is within
// "/home/ann", "/home/anna" is not, every key beginning with "/" is within "/".
bool scope_key_within(std::string_view a, std::string_view b);
// The last segment: the text after the last "/", or the whole key.
std::string_view scope_key_name(std::string_view key);
// The key up to its last "/" ("/" when that is the first character), or
// none when the key holds no "/".
std::optional<std::string_view> scope_key_parent(std::string_view key);

struct OffLimitsFolders {
    std::vector<std::string> subtree;  // off limits: equal, inside or above
    std::vector<std::string> exact;    // off limits: equal or above
    KeyOptions options;                // both off on this platform
};

// Built afresh at each call (never cached): the home folder H and
// H/Library as exact keys; H/.ssh, .aws, .gnupg, .config, .local, .kube,
// .docker, H/Library/{Application Support, Keychains, LaunchAgents,
// Preferences}, the user's data and configuration folders and the
// application's data, local-data, configuration, cache and log folders as
// subtree keys. Each folder gives its key as given and its canonical key.
OffLimitsFolders off_limits_folders(shell::AppHandle& app);

bool is_off_limits_folder(const OffLimitsFolders& folders, std::string_view key);

}  // namespace quill::file_scope

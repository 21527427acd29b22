// The editors a round trip may look for, the programs it never starts, and
// the file-name pattern rule.
//
// Constant data and pure functions; thread-safe.
#pragma once

#include <array>
#include <string_view>

namespace quill::round_trip {

struct KnownApp {
    std::string_view id;
    std::string_view pattern;
};

// The only (id, pattern) pairs a search may use; the page's patterns only
// filter this table.
extern const std::array<KnownApp, 65> k_known_app_table;

// Interpreters, shells, terminals and launchers: a program whose name (file
// stem, lower-cased) is one of these, or begins with "python", could run
// anything and is never used as an editor.
extern const std::array<std::string_view, 55> k_refused_program_names;

// More programs that run what they are handed (interpreters and launchers
// besides those above), refused the same way.
extern const std::array<std::string_view, 48> k_more_refused_program_names;

bool is_known_app_pair(std::string_view id, std::string_view pattern);

// True when `stem`, lower-cased with Unicode's rules, is refused.
bool is_refused_program_name(std::string_view stem);

// `name` without the version at its end: trailing digits, dots, "-" and "_"
// ("perl5.36.0" gives "perl", "tclsh8.6" gives "tclsh"); the name itself
// when nothing else would be left.
std::string_view without_version(std::string_view name);

// True when a program's file name is refused in any of its forms: its
// stem, its stem or whole name without the version, against both lists.
bool is_refused_program_file_name(std::string_view file_name);

// Whether `name` matches `pattern` as a whole, both lower-cased with
// Unicode's rules; "*" matches any run of characters (none included) and is
// the only wildcard.
bool match_app_pattern(std::string_view pattern, std::string_view name);

}  // namespace quill::round_trip

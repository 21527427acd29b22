// Programs a work file may be opened with: the check every program passes,
// the search for well-known editors, and the set of programs this run may
// start (found by a search, or picked by the user now or in an earlier run,
// kept in "picked-apps.json" in the round-trip root).
//
// Thread-safe. The allowed set is process-wide behind one lock, held for one
// lookup or insertion and never across file-system work; a poisoned lock
// makes lookups miss and insertions skip.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quill::round_trip {

struct AppPattern {
    std::string id;
    std::vector<std::string> patterns;
    static constexpr std::string_view json_name = "AppPattern";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields =
        std::make_tuple(json::field("id", &AppPattern::id), json::field("patterns", &AppPattern::patterns));
};

struct FoundApp {
    std::string id;    // the pattern's id; empty for a single checked program
    std::string path;  // as given, invalid UTF-8 replaced
    std::string name;  // the file stem
    static constexpr auto json_fields = std::make_tuple(
        json::field("id", &FoundApp::id), json::field("path", &FoundApp::path), json::field("name", &FoundApp::name));
};

// The file name without its last extension ("gimp-2.10" gives "gimp-2");
// empty when there is none or it is not UTF-8.
std::string program_stem(const std::filesystem::path& path);

// A program the page may use as an editor: an absolute path ("pick an
// application"), whose name, and the name of what its links lead to, is
// not refused ("that program can't be used to edit files"), naming a
// regular file that someone may execute ("that is not an application").
Result<FoundApp> check_round_trip_app(std::string_view path);

// The path with links resolved, or the path unchanged when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

struct SearchFolder {
    std::filesystem::path path;
    unsigned depth = 0;  // folders below it that are entered
};

inline constexpr std::size_t k_app_search_budget = 120'000;

// /usr/bin, /usr/local/bin, /snap/bin, the flatpak exports, ~/.local/bin and
// the user's flatpak exports (when HOME is set), then /opt to depth 3.
std::vector<SearchFolder> default_app_search_folders();

// For each pattern whose (id, pattern) pairs are in the known table: the
// greatest path (by its text) among the programs found whose file name
// matches and that pass check_round_trip_app. Every listed entry costs one
// unit of `budget`, shared by the whole search. Nothing is listed when no
// requested pair is known. Found programs are added to the allowed set.
std::vector<FoundApp> find_round_trip_apps(const std::vector<AppPattern>& patterns,
                                           const std::vector<SearchFolder>& folders,
                                           std::size_t budget = k_app_search_budget);

// Adds a program (by canonical_or_same) to this run's allowed set.
void allow_app(const std::filesystem::path& path);

// Whether the program may be started: in the allowed set, or listed in the
// root's "picked-apps.json" under a path that resolves to the same program
// (which then joins the set).
bool is_allowed_app(const std::filesystem::path& root, const std::filesystem::path& program);

// Appends the program's canonical path to "picked-apps.json" unless an entry
// resolves to it already; the file is rewritten whole. Fails with the
// system's text.
Status remember_picked_app(const std::filesystem::path& root, const std::filesystem::path& program);

inline constexpr std::string_view k_picked_apps_file = "picked-apps.json";

// Test hook: empties the allowed set, as a new run starts.
void forget_allowed_apps_for_test();

}  // namespace quill::round_trip

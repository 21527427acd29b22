// What the user hands the application outside a dialog (files opened with
// it, files and folders dropped on a window) granted to the page for this
// run, and the tests other areas make before they act on a path the page
// names.
//
// One-run grants are also noted in "session-grants.json" in the local-data
// folder (a compact JSON array of path strings, oldest first, each at most
// once, 2,000 at most), so that the next start can take them out of the
// saved scope. The note is written before the grant is made, and always
// whole (temporary file + rename): a crash can lose the newest note but
// never leaves a torn file that the next start would read as empty and so
// keep one-run grants for good.
//
// Nothing here fails its caller: failures are logged (target
// "quill_mark_lib::file_scope") and skipped. Thread-safe; the note file is
// serialised by session_grants_lock().
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/poison_mutex.hpp"
#include "shell/app_handle.hpp"
#include "shell/scope/persisted_scope.hpp"

namespace quill::file_scope {

inline constexpr std::string_view k_file_scope_log = "quill_mark_lib::file_scope";
inline constexpr std::string_view k_session_grants_file = "session-grants.json";
inline constexpr std::size_t k_session_grants_max = 2000;

struct GrantTarget {
    enum class Kind { file, directory };
    Kind kind;
    std::filesystem::path path;
    bool operator==(const GrantTarget&) const = default;
};

// `File("/a/b")` / `Directory("/a")`, the path quoted and escaped.
std::string debug_form(const GrantTarget& target);

// The one process-wide lock of the session grants file; the start-up tidy
// holds it too. A poisoned lock is used all the same (lock_anyway()).
struct SessionGrantsFile {};
PoisonMutex<SessionGrantsFile>& session_grants_lock();

// Regular files (links followed) become File, other folders Directory;
// missing paths, devices, sockets and the like are dropped. Order kept.
std::vector<GrantTarget> classify_grant_paths(const std::vector<std::filesystem::path>& paths);

// Notes the targets that `scope` does not already allow (the path rebuilt
// from its components, and its canonical form when that differs), then
// grants every target: a file as itself, a folder non-recursively.
void grant_paths_for_session(shell::AppHandle& app, shell::FsScope& scope, const std::vector<GrantTarget>& targets);

// The paths of a files-dropped event on a window of `app`.
void grant_dropped_files(shell::AppHandle& app, std::span<const std::filesystem::path> dropped);
// The window-event listener: only a files-dropped event counts, every other
// window event is ignored.
void grant_dropped_files(shell::AppHandle& app, const shell::WindowEvent& event);

// "file://" URLs that name local paths (host empty or "localhost",
// percent-escapes decoded); any other text is skipped without a message.
void grant_opened_files(shell::AppHandle& app, const std::vector<std::string>& urls);
std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

// The scope's allow test on the path as given (false when it cannot be
// resolved), and its forbid test (true when it cannot be resolved).
bool is_granted_to_page(shell::AppHandle& app, std::string_view path);
bool is_off_limits_to_page(shell::AppHandle& app, std::string_view path);

// The strings of a session grants file; empty when it is missing,
// unreadable or not a JSON array of strings.
std::vector<std::string> read_session_grants(const std::filesystem::path& file);

// The saved scope's two pattern lists, or none (shell/scope/persisted_scope.hpp).
using shell::scope::PatternLists;
std::optional<PatternLists> parse_persisted_scope(std::string_view bytes);


}  // namespace quill::file_scope

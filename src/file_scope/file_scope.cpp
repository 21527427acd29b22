/*
 * Turns what the user opens or drops into grants on the page's file scope. Opened URLs and dropped
 * paths are first sorted into files and folders by classify_grant_paths, then meet in
 * grant_paths_for_session, which writes the note before it touches the scope. The note is read,
 * merged and replaced under session_grants_lock(), so two grants at once cannot lose each other's
 * entries.
 */
#include "file_scope/file_scope.hpp"

#include <fstream>
#include <iterator>
#include <unordered_set>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"
#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "shell/scope/scope_path.hpp"

namespace quill::file_scope {
namespace fs = std::filesystem;

std::string debug_form(const GrantTarget& target) {
    std::string out = target.kind == GrantTarget::Kind::file ? "File(\"" : "Directory(\"";
    // The text is walked byte by byte; bytes from 0x80 up pass through unchanged, so characters of
    // several bytes stay whole.
    for (unsigned char c : decode_utf8_lossy(target.path.native())) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    return out + "\")";
}

PoisonMutex<SessionGrantsFile>& session_grants_lock() {
    static PoisonMutex<SessionGrantsFile> lock;
    return lock;
}

std::vector<GrantTarget> classify_grant_paths(const std::vector<fs::path>& paths) {
    std::vector<GrantTarget> out;
    for (const auto& p : paths) {
        std::error_code ec;
        const auto st = fs::status(p, ec);
        if (ec) continue;
        if (fs::is_regular_file(st)) out.push_back({GrantTarget::Kind::file, p});
        else if (fs::is_directory(st)) out.push_back({GrantTarget::Kind::directory, p});
    }
    return out;
}

std::vector<std::string> read_session_grants(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    out.reserve(parsed->size());
    for (const auto& e : *parsed) {
        // One entry of another type voids the whole list: ["/a", 3] reads as empty, not as "/a".
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {

// Walks from newest to oldest, the added paths first, so that the limit cuts off the oldest
// entries and a repeated path moves to its newest place. With existing a, b, c and added b, kept
// becomes b, c, a and is returned reversed as a, c, b.
std::vector<std::string> merge_grants(const std::vector<std::string>& existing, const std::vector<std::string>& added) {
    std::vector<std::string> kept;
    // The views point into the two argument lists, which outlive the set; views into kept could
    // dangle when that vector grows.
    std::unordered_set<std::string_view> seen;
    auto walk = [&](const std::vector<std::string>& list) {
        for (auto it = list.rbegin(); it != list.rend() && kept.size() < k_session_grants_max; ++it)
            if (seen.insert(*it).second) kept.push_back(*it);
    };
    walk(added);
    walk(existing);
    return {kept.rbegin(), kept.rend()};
}

// Returns nothing because the grants go ahead whether or not the note could be written; an empty
// local-data folder means no note at all.
void note_session_grants(shell::AppHandle& app, const std::vector<std::string>& added) {
    const fs::path folder = app.dirs().local_data;
    if (folder.empty()) return;
    auto guard = session_grants_lock().lock_anyway();
    const fs::path file = folder / std::string(k_session_grants_file);
    const auto merged = merge_grants(read_session_grants(file), added);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        log::warn(k_file_scope_log, "could not note the files granted for this run: {}", io_error_text(ec));
        return;
    }
    std::string text;
    try {
        // A throw while the list is turned into text ends only the note, not the caller's grants.
        text = json::Json(merged).dump();
    } catch (const std::exception& e) {
        log::warn(k_file_scope_log, "could not note the files granted for this run: {}", e.what());
        return;
    }
    if (auto r = write_file_atomic(file, text, 0600); !r)
        log::warn(k_file_scope_log, "could not note the files granted for this run: {}", io_error_text(r.error()));
}

}  // namespace

// Works in two passes: all targets are tested against the scope before any is granted. In a single
// pass, granting the folder "/a" could make "/a/x" from the same batch look already allowed, and
// it would go without a note.
void grant_paths_for_session(shell::AppHandle& app, shell::FsScope& scope, const std::vector<GrantTarget>& targets) {
    std::vector<std::string> added;
    for (const auto& t : targets) {
        // A path the scope already allows must not be noted, or the next start could take a
        // lasting grant out of the saved scope.
        if (scope.is_allowed(t.path)) continue;
        std::string rebuilt = decode_utf8_lossy(shell::scope::rebuild_path(t.path));
        auto canonical = shell::scope::canonical_text(t.path);
        added.push_back(rebuilt);
        if (canonical) {
            std::string c = decode_utf8_lossy(*canonical);
            // The tidy compares keys as plain text, so a link and the place it leads to need an
            // entry each.
            if (c != rebuilt) added.push_back(std::move(c));
        }
    }
    if (!added.empty()) note_session_grants(app, added);
    for (const auto& t : targets) {
        if (t.kind == GrantTarget::Kind::file) scope.allow_file(t.path);
        else scope.allow_directory(t.path, false);
    }
}

void grant_dropped_files(shell::AppHandle& app, std::span<const fs::path> dropped) {
    const std::vector<fs::path> paths(dropped.begin(), dropped.end());
    grant_paths_for_session(app, app.fs_scope(), classify_grant_paths(paths));
}

void grant_dropped_files(shell::AppHandle& app, const shell::WindowEvent& event) {
    if (event.kind == shell::WindowEvent::Kind::drag_drop) grant_dropped_files(app, event.paths);
}

std::optional<fs::path> file_url_to_path(std::string_view url) {
    if (url.size() < 5) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != "file"[i]) return std::nullopt;
    if (url[4] != ':') return std::nullopt;
    std::string_view rest = url.substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string host(rest.substr(0, slash));
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    // The query and fragment are cut off before decoding, so that an escaped "%3F" or "%23" stays
    // part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    // Every "%" starts an escape once the strict decoding succeeds, so "%00"
    // is exactly an escaped NUL, which would cut the path short.
    auto path = percent_decode_strict(rest);
    if (!path || rest.find("%00") != std::string_view::npos) return std::nullopt;
    return fs::path(std::move(*path));
}

void grant_opened_files(shell::AppHandle& app, const std::vector<std::string>& urls) {
    std::vector<fs::path> paths;
    for (const auto& u : urls)
        if (auto p = file_url_to_path(u)) paths.push_back(std::move(*p));
    grant_paths_for_session(app, app.fs_scope(), classify_grant_paths(paths));
}

bool is_granted_to_page(shell::AppHandle& app, std::string_view path) { return app.fs_scope().is_allowed(fs::path(path)); }

bool is_off_limits_to_page(shell::AppHandle& app, std::string_view path) {
    return app.fs_scope().is_forbidden(fs::path(path));
}

std::optional<PatternLists> parse_persisted_scope(std::string_view bytes) {
    return shell::scope::parse_persisted_scope(bytes);
}

}  // namespace quill::file_scope

/*
 * Prepares the page's file scope at start in steps that pass their results on through files in the
 * application's folders. The forbids come from the table of private names, the tidy takes noted
 * one-run paths out of the saved patterns, and the last step widens Folder Sync folders to
 * recursive grants. The tidy has to come before that step, which reads the saved patterns again
 * and takes them as proof that the user chose a folder; a one-run grant still in there would count
 * as such a choice.
 */
#include "file_scope/startup_scope.hpp"

#include <charconv>
#include <set>

#include "core/log.hpp"
#include "core/private_files.hpp"
#include "file_scope/private_names.hpp"
#include "file_scope/scope_keys.hpp"
#include "folder_sync_migrate/sync_settings.hpp"
#include "shell/scope/file_bytes.hpp"
#include "shell/scope/persisted_scope.hpp"
#include "shell/scope/scope_path.hpp"

namespace quill::file_scope {
namespace fs = std::filesystem;
using shell::scope::read_file_bytes;

std::vector<GrantTarget> backend_forbidden_targets(const AppDirs& dirs) {
    std::vector<GrantTarget> out;
    for (const auto& n : private_names()) {
        if (!n.forbidden_at_start) continue;
        const fs::path& home = n.home == PrivateName::Home::config ? dirs.config
                               : n.home == PrivateName::Home::data ? dirs.data
                                                                   : dirs.local_data;
        // Joined to an empty folder, the name would become a relative path, resolved against the
        // working directory.
        if (home.empty()) continue;
        out.push_back({n.folder ? GrantTarget::Kind::directory : GrantTarget::Kind::file, home / std::string(n.name)});
    }
    return out;
}

void forbid_backend_files(shell::AppHandle& app) {
    auto& scope = app.fs_scope();
    for (const auto& t : backend_forbidden_targets(app.dirs())) {
        if (t.kind == GrantTarget::Kind::file) scope.forbid_file(t.path);
        else scope.forbid_directory(t.path, true);
    }
}

void tidy_saved_scope(shell::AppHandle& app) {
    const auto& dirs = app.dirs();
    if (dirs.data.empty() || dirs.local_data.empty()) return;
    // Held until the note file is removed; a grant noted between the read and the removal would
    // otherwise be deleted unread.
    auto guard = session_grants_lock().lock_anyway();
    const fs::path grants_file = dirs.local_data / std::string(k_session_grants_file);
    const auto grants = read_session_grants(grants_file);
    if (grants.empty()) return;

    const fs::path saved = dirs.data / std::string(shell::scope::k_persisted_scope_file);
    auto bytes = read_file_bytes(saved);
    // A missing saved scope is no failure: there is nothing to tidy, and the notes are removed
    // below.
    if (!bytes && bytes.error() != std::errc::no_such_file_or_directory) {
        log::warn(k_file_scope_log, "could not read the saved file scope: {}", io_error_text(bytes.error()));
        return;
    }
    if (bytes) {
        auto lists = parse_persisted_scope(*bytes);
        if (!lists) {
            log::warn(k_file_scope_log, "the saved file scope has a shape this cannot read; left as it is");
            return;
        }
        auto key = [](std::string_view text) { return normalize_scope_path(text, false, false); };
        std::set<std::string, std::less<>> granted, recursive;
        for (const auto& g : grants) granted.insert(key(g));
        for (const auto& p : lists->allowed) {
            const std::string k = key(p);
            if (scope_key_name(k) == "**")
                if (auto parent = scope_key_parent(k)) recursive.emplace(*parent);
        }
        auto one_run = [&](std::string_view k) { return granted.count(k) && !recursive.count(k); };
        PatternLists kept{{}, lists->forbidden};
        for (const auto& p : lists->allowed) {
            const std::string k = key(p);
            bool drop;
            if (scope_key_name(k) == "*") {
                const auto parent = scope_key_parent(k);
                drop = parent && one_run(*parent);
            } else {
                drop = one_run(k);
            }
            // The pattern is kept as it was written, not as its key, so that its glob escapes
            // survive the rewrite.
            if (!drop) kept.allowed.push_back(p);
        }
        // The kept list is filtered from the old one, so equal sizes mean that nothing was taken
        // out.
        if (kept.allowed.size() != lists->allowed.size()) {
            if (auto r = shell::scope::write_persisted_scope(saved, kept); !r) {
                log::warn(k_file_scope_log, "could not tidy the saved file scope: {}", io_error_text(r.error()));
                return;
            }
        }
    }
    std::error_code ec;
    fs::remove(grants_file, ec);
}

namespace {

// Refused and granted are both settled; only missing asks for another try at a later start.
enum class Outcome { refused, missing, granted };

// Counts the non-empty stretches between slashes: "/a/b" and "C:/x" have two, "/" has none.
std::size_t segment_count(std::string_view key) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i <= key.size()) {
        const std::size_t slash = std::min(key.find('/', i), key.size());
        if (slash > i) ++n;
        i = slash + 1;
    }
    return n;
}

// Anything but one decimal number that fits 32 bits counts as 0, so the tries start over: " 3\n"
// gives 3, while "3x", an empty file and an unreadable one give 0.
std::uint32_t read_pending_count(const fs::path& file) {
    auto bytes = read_file_bytes(file);
    if (!bytes) return 0;
    std::string_view text = *bytes;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return 0;
    return n;
}

}  // namespace

// Gathers the folders from the settings, settles each one, then records whether the step is
// finished. Returns before the count is raised, as on unreadable settings, use up none of the
// tries.
void grant_folder_sync_folders(shell::AppHandle& app) {
    const auto& dirs = app.dirs();
    if (dirs.data.empty() || dirs.local_data.empty()) return;
    const fs::path done = dirs.local_data / std::string(k_sync_done_marker);
    std::error_code ec;
    if (fs::exists(done, ec)) return;

    json::Json settings;
    auto text = read_file_bytes(dirs.data / std::string(folder_sync_migrate::k_settings_store));
    // A missing settings file is let through: settings stays null, no folder is found, and the
    // step goes on to write its done marker.
    if (!text && text.error() != std::errc::no_such_file_or_directory) {
        log::warn(k_file_scope_log, "could not read the settings: {}", io_error_text(text.error()));
        return;
    }
    if (text) {
        auto parsed = json::parse_strict(*text);
        if (!parsed) {
            log::warn(k_file_scope_log, "could not read the Folder Sync folders from the settings: {}", parsed.error());
            return;
        }
        settings = std::move(*parsed);
    }

    std::vector<std::string> saved_keys;
    // Without readable saved patterns saved_keys stays empty, and chosen() is then false for every
    // folder.
    if (auto bytes = read_file_bytes(dirs.data / std::string(shell::scope::k_persisted_scope_file))) {
        if (auto lists = parse_persisted_scope(*bytes)) {
            for (const auto& p : lists->allowed) saved_keys.push_back(normalize_scope_path(p, false, false));
        } else {
            log::warn(k_file_scope_log,
                      "the saved file scope has a shape this cannot read; no Folder Sync folder is granted");
        }
    }
    const auto off_limits = off_limits_folders(app);

    std::vector<std::string> folders;
    if (settings.is_object()) {
        if (auto it = settings.find(std::string(folder_sync_migrate::k_main_sync_key)); it != settings.end())
            if (auto main = folder_sync_migrate::main_sync_folder(*it); main && !main->empty()) folders.push_back(*main);
        if (auto it = settings.find(std::string(folder_sync_migrate::k_project_sync_key)); it != settings.end())
            for (auto& f : folder_sync_migrate::project_sync_folders(*it)) folders.push_back(std::move(f));
    }

    bool any_missing = false;
    std::set<std::string> handled;
    for (const auto& s : folders) {
        if (!handled.insert(s).second) continue;
        const std::string k = normalize_scope_path(s, false, false);
        // The key has to be absolute, beginning with "/" or with a drive such as "C:".
        const bool shaped = (!k.empty() && k[0] == '/') || (k.size() > 1 && k[1] == ':');
        Outcome outcome;
        // Holds the path as written and, when it differs, its canonical form. One off-limits
        // spelling is enough to refuse the folder, so a link "/home/ann/keys" to "/home/ann/.ssh"
        // is turned down, whereas one spelling among the saved patterns is enough to count as
        // chosen.
        std::vector<std::string> candidates{k};
        if (auto c = shell::scope::canonical_text(s)) {
            std::string ck = normalize_scope_path(*c, false, false);
            if (ck != k) candidates.push_back(std::move(ck));
        }
        auto chosen = [&] {
            for (const auto& c : candidates)
                for (const auto& saved : saved_keys)
                    if (saved == c) return true;
            return false;
        };
        auto off = [&] {
            for (const auto& c : candidates)
                if (is_off_limits_folder(off_limits, c)) return true;
            return false;
        };
        // The checks come before the look at the disk, so a refused folder is never reported as
        // missing and does not keep the step open. "/data" fails for having a single segment.
        if (!shaped || segment_count(k) < 2 || off() || !chosen()) {
            outcome = Outcome::refused;
        } else if (!fs::is_directory(s, ec)) {
            outcome = Outcome::missing;
        } else {
            app.fs_scope().allow_directory(s, true);
            outcome = Outcome::granted;
        }
        any_missing |= outcome == Outcome::missing;
    }

    const fs::path pending = dirs.local_data / std::string(k_sync_pending_marker);
    std::uint32_t count = read_pending_count(pending);
    // Stops at the largest value; wrapping round to 0 would start the tries afresh.
    if (count < UINT32_MAX) ++count;
    fs::create_directories(dirs.local_data, ec);
    if (ec) {
        log::warn(k_file_scope_log, "could not note how far the Folder Sync folder grants got: {}", io_error_text(ec));
        return;
    }
    // With a folder missing, a stored 3 becomes 4 and is written back; the next start makes it 5,
    // which falls through to the done marker. When no folder is missing, the first run gets there
    // at once.
    if (count <= 4 && any_missing) {
        if (auto r = write_file_atomic(pending, std::to_string(count), 0600); !r)
            log::warn(k_file_scope_log, "could not note how far the Folder Sync folder grants got: {}",
                      io_error_text(r.error()));
        return;
    }
    // Written before the pending marker is removed: if the run is cut off in between, the next
    // start finds the done marker and looks no further.
    if (auto r = write_file_atomic(done, "done", 0600); !r) {
        log::warn(k_file_scope_log, "could not note how far the Folder Sync folder grants got: {}",
                  io_error_text(r.error()));
        return;
    }
    fs::remove(pending, ec);
}

}  // namespace quill::file_scope

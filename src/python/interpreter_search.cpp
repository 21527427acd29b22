/*
 * Looks for Python interpreters in fixed system and home folders, and tells whether a given path
 * is one of the added or found ones. search_interpreters first gathers candidate paths, some of
 * which may not exist, then keeps regular files and drops those whose interpreter_key was seen
 * before, so the order of gathering decides which path stands for an environment.
 * is_known_interpreter compares a path with python.json and then with a fresh search. The only
 * state held here is the override of the search roots, read and replaced under one mutex.
 */
#include "python/interpreter_search.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "python/python_settings.hpp"

namespace quill::python {
namespace fs = std::filesystem;

namespace {

std::mutex& override_mutex() {
    static std::mutex m;
    return m;
}
std::optional<SearchRoots>& override_roots() {
    static std::optional<SearchRoots> r;
    return r;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The system places are given absolute ("/usr/bin"); they are looked up
// under the root.
fs::path under(const fs::path& root, const fs::path& absolute) { return root / absolute.relative_path(); }

// Every entry of a folder, sorted by path; an unreadable folder has none.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    while (!ec && it != end) {
        out.push_back(it->path());
        it.increment(ec);
    }
    // Folder iteration has no defined order; sorting keeps the candidates, and so the path that
    // wins among duplicates, the same from run to run. The order is by text: python3.10 comes
    // before python3.9.
    std::sort(out.begin(), out.end());
    return out;
}

// "python3." followed by one or more ASCII digits and nothing else.
bool is_versioned_python(const std::string& name) {
    constexpr std::string_view prefix = "python3.";
    // The size test is needed because all_of is true for an empty range, so "python3." alone would
    // pass. "python3.12" passes; "python3.12-config" fails at the dash.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void add_bin_folder(const fs::path& bin, std::vector<fs::path>& out) {
    // Goes in unchecked and ahead of the versioned names: when python3 links to python3.12 in the
    // same folder, both have one key and the python3 path is the one kept.
    out.push_back(bin / "python3");
    for (const auto& entry : sorted_entries(bin))
        if (is_versioned_python(entry.filename().string())) out.push_back(entry);
}

void add_each_entry(const fs::path& folder, std::vector<fs::path>& out) {
    for (const auto& entry : sorted_entries(folder)) out.push_back(entry / "bin" / "python3");
}

void add_conda_root(const fs::path& root, std::vector<fs::path>& out) {
    if (auto base = venv_python(root)) out.push_back(*base);
    for (const auto& env : sorted_entries(root / "envs"))
        if (auto p = venv_python(env)) out.push_back(*p);
}

// Components without "." (except a leading one) and without the empty
// element of a trailing separator.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string s = c.string();
        if (s.empty() || (s == "." && !out.empty())) continue;
        if (s == "/" && !out.empty() && out.back() == "/") continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

SearchRoots default_search_roots() {
    SearchRoots roots;
    if (const char* home = std::getenv("HOME")) roots.home = home;
    return roots;
}

SearchRoots current_search_roots() {
    // The roots are copied out under the lock, so a later override does not disturb a search
    // already under way.
    std::lock_guard lock(override_mutex());
    return override_roots() ? *override_roots() : default_search_roots();
}

void test_override_search_roots(std::optional<SearchRoots> roots) {
    std::lock_guard lock(override_mutex());
    override_roots() = std::move(roots);
}

// The folder may be an environment itself or a project holding one, tried in that order: its own
// bin, then .venv, then venv. In each, python3 is preferred to python; the first regular file
// wins.
std::optional<fs::path> venv_python(const fs::path& folder) {
    for (const fs::path& base : {folder, folder / ".venv", folder / "venv"})
        for (const char* name : {"python3", "python"}) {
            fs::path candidate = base / "bin" / name;
            if (is_file(candidate)) return candidate;
        }
    return std::nullopt;
}

// The identity used to drop duplicates. With /e/pyvenv.cfg present, /e/bin/python3 and
// /e/bin/python both give /e. Stopping there matters: a virtual environment's python3 is often a
// link to the system's, and resolving it would merge the two. Elsewhere links are resolved, and a
// path that cannot be resolved stands for itself.
fs::path interpreter_key(const fs::path& path) {
    const fs::path parent = path.parent_path();
    // A bare file name has no folder two levels up, and neither has "/x".
    if (!parent.empty() && parent.has_relative_path()) {
        const fs::path root = parent.parent_path();
        if (is_file(root / "pyvenv.cfg")) return root;
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

std::vector<fs::path> search_interpreters(const SearchRoots& roots) {
    const fs::path& sys = roots.system_root;
    const fs::path& home = roots.home;
    std::vector<fs::path> candidates;
    add_bin_folder(under(sys, "/usr/bin"), candidates);
    add_bin_folder(under(sys, "/usr/local/bin"), candidates);
    add_bin_folder(home / ".local" / "bin", candidates);
    add_each_entry(home / ".pyenv" / "versions", candidates);
    add_each_entry(home / ".local" / "share" / "uv" / "python", candidates);
    add_each_entry(home / ".virtualenvs", candidates);
    for (const char* name : {"miniforge3", "miniconda3", "anaconda3", "mambaforge", "micromamba", ".conda"})
        add_conda_root(home / name, candidates);
    for (const char* place : {"/opt/conda", "/opt/miniconda3", "/opt/anaconda3"}) add_conda_root(under(sys, place), candidates);

    std::vector<fs::path> found;
    std::vector<fs::path> seen;
    for (auto& candidate : candidates) {
        // The file test follows links, so a link whose target is gone is dropped here.
        if (!is_file(candidate)) continue;
        fs::path key = interpreter_key(candidate);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        found.push_back(std::move(candidate));
    }
    return found;
}

// Compares text only: "/usr//bin/./python3" equals "/usr/bin/python3", but ".." is not resolved
// and links are not followed.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool is_known_interpreter(const shell::AppHandle& app, const fs::path& path) {
    return is_known_interpreter(app, path, current_search_roots());
}

bool is_known_interpreter(const shell::AppHandle& app, const fs::path& path, const SearchRoots& roots) {
    for (const auto& added : load_python_settings(app))
        if (same_path(added, path)) return true;
    // Reached only when no added path matched, since this search walks the folders again. A path
    // that the search dropped as a duplicate of an earlier one does not match.
    for (const auto& found : search_interpreters(roots))
        if (same_path(found, path)) return true;
    return false;
}

}  // namespace quill::python

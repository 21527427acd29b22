/*
 * Keeps the run-time allow and forbid lists and answers path tests against them. Grants go through
 * add, which turns a path into escaped patterns, while add_patterns takes finished ones. Both
 * change the lists under mutex_ and call notify after releasing it, once per call that added
 * something. is_allowed and is_forbidden resolve the path before the lock is taken, so file-system
 * access does not hold up other threads.
 */
#include "shell/scope/pattern_fs_scope.hpp"

#include "shell/scope/scope_path.hpp"

namespace shell::scope {
namespace fs = std::filesystem;

// Must be called with mutex_ held. seen rejects duplicates by their text, while patterns keeps the
// insertion order that snapshot reports.
bool PatternFsScope::List::add(std::string pattern) {
    if (!seen.insert(pattern).second) return false;
    patterns.emplace_back(pattern);
    return true;
}

bool PatternFsScope::List::any_matches(std::string_view path) const {
    // Split once here and shared by the patterns instead of once per pattern.
    const auto segments = split_path(path);
    for (const auto& p : patterns)
        if (p.matches_split(path, segments)) return true;
    return false;
}

void PatternFsScope::add(bool allow, const fs::path& path, std::string_view folder_suffix) {
    // The second form is the one the tests resolve a path to, so a file or
    // folder that does not exist yet under a linked folder (a home reached
    // through a link) is covered as well as one that does.
    std::vector<std::string> forms{rebuild_path(path)};
    if (auto r = resolve_for_scope(path); r && *r != forms.front()) forms.push_back(std::move(*r));
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        List& list = allow ? allowed_ : forbidden_;
        for (const auto& form : forms) {
            const std::string escaped = escape_glob(form);
            changed |= list.add(escaped);
            if (!folder_suffix.empty()) {
                std::string folder = escaped;
                if (folder != "/") folder.push_back('/');
                folder.append(folder_suffix);
                changed |= list.add(std::move(folder));
            }
        }
    }
    if (changed) notify();
}

void PatternFsScope::allow_file(const fs::path& path) { add(true, path, {}); }
void PatternFsScope::allow_directory(const fs::path& path, bool recursive) {
    add(true, path, recursive ? "**" : "*");
}
void PatternFsScope::forbid_file(const fs::path& path) { add(false, path, {}); }
void PatternFsScope::forbid_directory(const fs::path& path, bool recursive) {
    add(false, path, recursive ? "**" : "*");
}

bool PatternFsScope::forbids_resolved(std::string_view resolved) const {
    std::lock_guard lock(mutex_);
    return forbidden_.any_matches(resolved);
}

bool PatternFsScope::allows_resolved(std::string_view resolved) const {
    // One lock covers both tests, so the answer comes from a single state of the scope.
    std::lock_guard lock(mutex_);
    if (forbidden_.any_matches(resolved)) return false;
    return allowed_.any_matches(resolved);
}

bool PatternFsScope::is_allowed(const fs::path& path) const {
    auto resolved = resolve_for_scope(path);
    return resolved && allows_resolved(*resolved);
}

bool PatternFsScope::is_forbidden(const fs::path& path) const {
    auto resolved = resolve_for_scope(path);
    return !resolved || forbids_resolved(*resolved);
}

void PatternFsScope::on_change(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void PatternFsScope::add_patterns(const PatternLists& lists) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& p : lists.allowed) changed |= allowed_.add(p);
        for (const auto& p : lists.forbidden) changed |= forbidden_.add(p);
    }
    if (changed) notify();
}

PatternLists PatternFsScope::snapshot() const {
    PatternLists out;
    std::lock_guard lock(mutex_);
    for (const auto& p : allowed_.patterns) out.allowed.push_back(p.text());
    for (const auto& p : forbidden_.patterns) out.forbidden.push_back(p.text());
    return out;
}

void PatternFsScope::notify() {
    // Listeners run from a copy because they may call back into the scope, and mutex_ is not
    // recursive. Two threads may notify at once, so a listener must cope with overlapping calls.
    std::vector<Listener> copy;
    {
        std::lock_guard lock(mutex_);
        copy = listeners_;
    }
    for (auto& l : copy) l();
}

}  // namespace shell::scope

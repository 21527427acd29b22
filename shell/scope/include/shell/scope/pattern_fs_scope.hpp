// The page's run-time file-system scope: a set of allowed and a set of
// forbidden path patterns (glob.hpp), deny first.
//
// Grants and forbids store escaped patterns (escape_glob), each for the path
// as given (rebuilt from its components) and, when it differs, for its
// canonical form as the tests below resolve it (resolve_for_scope, so that a
// path that does not exist yet gets the canonical form of its existing
// ancestor with the rest appended):
//   allow_file(p)                  p
//   allow_directory(p, false)      p and p/*    (the folder's direct entries)
//   allow_directory(p, true)       p and p/**   (everything below it)
// and the same for the forbid calls. The plain folder path is kept on
// purpose: the start-up tidy and the Folder Sync re-grant recognise a folder
// chosen in a dialog by it.
//
// Tests: both resolve the path first (resolve_for_scope). is_allowed is
// false when the path cannot be resolved or any forbidden pattern matches,
// else true when any allowed pattern matches. is_forbidden is true when the
// path cannot be resolved or any forbidden pattern matches.
//
// Listeners registered with on_change run after every change that added a
// pattern, on the changing thread, with no lock held (they may read the
// scope). A call that adds nothing new notifies nobody.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/fs_scope.hpp"
#include "shell/scope/glob.hpp"

namespace shell::scope {

struct PatternLists {
    std::vector<std::string> allowed;
    std::vector<std::string> forbidden;
    bool operator==(const PatternLists&) const = default;
};

class PatternFsScope : public FsScope {
public:
    void allow_file(const std::filesystem::path& path) override;
    void allow_directory(const std::filesystem::path& path, bool recursive) override;
    void forbid_file(const std::filesystem::path& path) override;
    void forbid_directory(const std::filesystem::path& path, bool recursive) override;
    bool is_allowed(const std::filesystem::path& path) const override;
    bool is_forbidden(const std::filesystem::path& path) const override;
    void on_change(Listener listener) override;

    // Adds raw patterns (already escaped), as the persisted scope restores
    // them; one notification for the whole call when anything was new.
    void add_patterns(const PatternLists& lists);
    // Every pattern in the order it was first added.
    PatternLists snapshot() const;

    // The tests on a path already resolved with resolve_for_scope.
    bool allows_resolved(std::string_view resolved) const;
    bool forbids_resolved(std::string_view resolved) const;

private:
    struct List {
        std::vector<PathPattern> patterns;
        std::set<std::string, std::less<>> seen;
        bool add(std::string pattern);  // false when already present
        bool any_matches(std::string_view path) const;
    };
    void add(bool allow, const std::filesystem::path& path, std::string_view suffix_for_folder);
    void notify();

    mutable std::mutex mutex_;
    List allowed_;                   // guarded by mutex_
    List forbidden_;                 // guarded by mutex_
    std::vector<Listener> listeners_;  // guarded by mutex_
};

}  // namespace shell::scope
